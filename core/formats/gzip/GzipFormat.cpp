#include "formats/gzip/GzipFormat.h"

#include "formats/gzip/Inflate.h"

#include <utility>

namespace vorlane {

namespace {

constexpr std::uint8_t kGzipId1 = 0x1F;
constexpr std::uint8_t kGzipId2 = 0x8B;

// A gzip file within a gzip file is no log: it is read as what it is, a bare log of bytes.
bool Recognises(ByteView head, bool insideGzip)
{
    return !insideGzip && head.size() >= 2 && head[0] == kGzipId1 && head[1] == kGzipId2;
}

std::unique_ptr<ChipWriteSource> OpenGzip(OpenRequest request)
{
    auto inflater = std::make_shared<InflatingChunks>(
        Prefixed(std::move(request.head), 0, std::move(request.rest)),
        PackedKind{"the gzip file", false, 0, true}, request.options.chunkBytes);
    return request.openInside([inflater](ByteView carry) { return inflater->Next(carry); });
}

} // namespace

const InputFormat& GzipFormat()
{
    static constexpr InputFormat kFormat{"gzip", 2, Recognises, OpenGzip};
    return kFormat;
}

} // namespace vorlane
