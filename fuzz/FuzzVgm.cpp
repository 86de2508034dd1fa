// libFuzzer target over VGM and VGZ files. An input that doesn't begin with "Vgm " is taken as
// the commands of one, behind a header of version 1.71 that declares both chips, so that every
// input exercises the walk over commands. The file, and the file gzipped, must give:
//  - from the source of writes, whole log commands only (00, 01 rr dd, 02 rr dd, 03 dd), the
//    same whole and in small pieces, or the same error; without the samples, the same less the
//    DAC's sample writes;
//  - from the plain and the faithful conversion, a well-formed MIDI file or a VorlaneError, the
//    VGZ the same as the VGM, and a --info report that agrees with the plain conversion.

#include "LogInfo.h"
#include "formats/vgm/VgmFile.h"
#include "formats/vgm/VgmSource.h"
#include "support/MidiCheck.h"
#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/MidiFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace {

using vorlane::Bytes;
using vorlane::ByteView;
using vorlane::fuzz::Require;

// A song's writes can be far more than its file (a looping DAC stream, long waits): past this
// much, the walks stop comparing, as a longer song would tell nothing new.
constexpr std::size_t kMostWrites = std::size_t{16} << 20;

Bytes AsVgm(ByteView input)
{
    if (vorlane::HasVgmMark(input)) return Bytes(input.begin(), input.end());
    Bytes file(vorlane::kVgmFullHeaderSize, 0);
    const auto put = [&file](std::size_t at, std::uint32_t value) {
        for (std::size_t k = 0; k < 4; ++k) file[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    std::memcpy(file.data(), "Vgm ", 4);
    put(0x04, static_cast<std::uint32_t>(file.size() + input.size() - 4));
    put(0x08, 0x171);
    put(0x0C, 3579545);
    put(0x24, 60);
    put(0x2C, 7670453);
    put(0x34, static_cast<std::uint32_t>(vorlane::kVgmFullHeaderSize - 0x34));
    file.insert(file.end(), input.begin(), input.end());
    return file;
}

Bytes Gzipped(const Bytes& data)
{
    z_stream z{};
    Require(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    Require(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Pieces of `piece` bytes out of memory, the carry in front.
class Pieces {
public:
    Pieces(const Bytes& file, std::size_t piece) : file_(file), piece_(piece), buffer_(vorlane::kMaxCarry + piece) {}
    ByteView Next(ByteView carry)
    {
        Require(carry.size() <= vorlane::kMaxCarry, "carry too long");
        if (!carry.empty()) std::memmove(buffer_.data(), carry.data(), carry.size());
        const std::size_t count = std::min(piece_, file_.size() - read_);
        std::memcpy(buffer_.data() + carry.size(), file_.data() + read_, count);
        read_ += count;
        return ByteView(buffer_.data(), carry.size() + count);
    }

private:
    const Bytes& file_;
    std::size_t piece_;
    std::size_t read_ = 0;
    Bytes buffer_;
};

struct Walked {
    Bytes writes;
    bool complete = true; // not stopped at kMostWrites
    std::optional<vorlane::ErrorCode> error;
};

// Everything the source hands over, each piece checked to hold whole log commands only.
Walked Walk(const Bytes& file, std::size_t piece, vorlane::VgmSamples samples)
{
    Pieces pieces(file, piece);
    vorlane::VgmSource source([&pieces](ByteView carry) { return pieces.Next(carry); }, file.size(),
                              0, " of the file", samples);
    Walked walked;
    try {
        for (ByteView writes = source.Next({}); !writes.empty(); writes = source.Next({})) {
            for (std::size_t at = 0; at < writes.size();) {
                const std::uint8_t command = writes[at];
                Require(command <= 0x03, "a byte that is no log command", at);
                const std::size_t length = command == 0x00 ? 1 : command == 0x03 ? 2 : 3;
                Require(at + length <= writes.size(), "a command cut by the piece's end", at);
                Require(samples == vorlane::VgmSamples::Kept || command != 0x01 || writes[at + 1] != 0x2A,
                        "a sample write handed over without the samples");
                at += length;
            }
            walked.writes.insert(walked.writes.end(), writes.begin(), writes.end());
            if (walked.writes.size() > kMostWrites) {
                walked.complete = false;
                break;
            }
        }
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        Require(error.number() >= 501 && error.number() <= 506, "an error that is no VGM's");
        walked.error = error.code();
    }
    return walked;
}

Bytes WithoutSamples(const Bytes& writes)
{
    Bytes rest;
    for (std::size_t at = 0; at < writes.size();) {
        const std::size_t length = writes[at] == 0x00 ? 1 : writes[at] == 0x03 ? 2 : 3;
        if (!(writes[at] == 0x01 && writes[at + 1] == 0x2A))
            rest.insert(rest.end(), writes.begin() + static_cast<std::ptrdiff_t>(at),
                        writes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return rest;
}

struct Converted {
    Bytes file;
    std::optional<vorlane::ErrorCode> error;
};

Converted Convert(const Bytes& input, bool faithful)
{
    vorlane::ConversionOptions options;
    options.faithful = faithful;
    Converted converted;
    try {
        converted.file = vorlane::ConvertBytes(input, options);
        const auto midi = vorlane::fuzz::CheckMidiFile(converted.file);
        Require(midi.format == (faithful ? 1 : 0), "format of the file");
    } catch (const vorlane::VorlaneError& error) {
        Require(!error.description().empty(), "error without a description");
        converted.error = error.code();
    }
    return converted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes file = AsVgm(ByteView(data, size));
    const Walked whole = Walk(file, file.size() + 1, vorlane::VgmSamples::Kept);
    if (!whole.complete) return 0;
    // Before an error, what was handed over depends on where the pieces of writes were cut;
    // the writes are compared where the file reads to its end.
    const Walked pieces = Walk(file, 1 + size % 13, vorlane::VgmSamples::Kept);
    Require(pieces.error == whole.error, "pieces give another error than the whole file");
    Require(whole.error || pieces.writes == whole.writes, "pieces give other writes than the whole file");
    const Walked dropped = Walk(file, 1 + size % 7, vorlane::VgmSamples::Dropped);
    Require(dropped.error == whole.error, "another error without the samples");
    Require(whole.error || dropped.writes == WithoutSamples(whole.writes),
            "other writes without the samples");

    const Converted plain = Convert(file, false);
    // A file the source reads whole can still be too long for a delta-time or a track.
    Require(whole.error ? plain.error == whole.error
                        : !plain.error || *plain.error == vorlane::ErrorCode::GapTooLong ||
                              *plain.error == vorlane::ErrorCode::TrackTooLong,
            "the plain conversion fails otherwise than the source");
    const Bytes vgz = Gzipped(file);
    const Converted plainVgz = Convert(vgz, false);
    Require(plainVgz.error == plain.error && plainVgz.file == plain.file, "the VGZ converts otherwise");
    const Converted faithful = Convert(file, true);
    Require(!whole.error || faithful.error == whole.error, "the faithful conversion fails otherwise");
    const Converted faithfulVgz = Convert(vgz, true);
    Require(faithfulVgz.error == faithful.error && faithfulVgz.file == faithful.file,
            "the VGZ converts otherwise faithfully");

    const vorlane::LogInfo info = vorlane::AnalyseLog(file);
    Require(info.facts && std::string_view(info.facts->Name()) == "VGM", "the report doesn't read a VGM");
    Require(info.problem.has_value() == plain.error.has_value() &&
                (!plain.error || info.problem->code() == *plain.error),
            "the report disagrees with the plain conversion");
    for (const std::string& line : vorlane::DescribeLog(info)) Require(!line.empty(), "an empty report line");
    return 0;
}
