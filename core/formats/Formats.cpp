#include "formats/Formats.h"

#include "formats/gym/GymSource.h"
#include "formats/gzip/GzipFormat.h"
#include "formats/vgm/VgmFormat.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vorlane {

namespace {

const std::array<const InputFormat*, 3>& Table()
{
    static const std::array<const InputFormat*, 3> kFormats{&GzipFormat(), &VgmFormat(),
                                                            &GymFormat()};
    return kFormats;
}

// Enough of a file's start for every format to tell its own.
std::size_t HeadBytes()
{
    std::size_t most = 0;
    for (const InputFormat* format : Table()) most = std::max(most, format->headBytes);
    return most;
}

// The first bytes `next` hands over, at least `wanted` of them where the file is that long:
// pieces may be smaller.
Bytes GatherHead(const NextChunk& next, std::size_t wanted)
{
    Bytes head;
    for (ByteView more = next({}); !more.empty(); more = next({})) {
        head.insert(head.end(), more.begin(), more.end());
        if (head.size() >= wanted) break;
    }
    return head;
}

std::unique_ptr<ChipWriteSource> OpenRecognised(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options, bool insideGzip)
{
    Bytes head = GatherHead(raw, HeadBytes());
    for (const InputFormat* format : Table()) {
        if (!format->recognises(head, insideGzip)) continue;
        OpenRequest request{std::move(head), std::move(raw), expectedSize, insideGzip, options,
                            [&options](NextChunk inner) {
                                // The size of an unpacked file isn't known before it is unpacked.
                                return OpenRecognised(std::move(inner), 0, options, true);
                            }};
        return format->open(std::move(request));
    }
    return nullptr; // not reached: the last format takes any file
}

} // namespace

std::span<const InputFormat* const> InputFormats()
{
    return Table();
}

std::unique_ptr<ChipWriteSource> OpenChipWrites(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options)
{
    return OpenRecognised(std::move(raw), expectedSize, options, false);
}

} // namespace vorlane
