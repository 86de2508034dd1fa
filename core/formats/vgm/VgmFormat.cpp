/*
 * Recognises a VGM by its mark, opens it as a source of chip writes, and turns what the walk found
 * into text lines for the user. `VgmFormat` hands out the entry whose two functions do the first
 * two jobs. The text comes from a `VgmFacts` object that `VgmSource::Facts` fills with a copy of
 * the walk's `VgmInfo`, so the lines tell the state at the moment of that call. The helpers append
 * to the caller's `lines`, leaving out parts that have nothing to tell.
 */
#include "formats/vgm/VgmFormat.h"

#include "formats/vgm/VgmFile.h"
#include "formats/vgm/VgmSource.h"
#include "text/Text.h"

#include <utility>

namespace vorlane {

namespace {

// At 44100 samples a second, 2646000 samples are one minute.
std::string FormatSamples(std::uint64_t samples)
{
    return FormatTime(samples, kVgmSampleRate);
}

std::string Hz(double clock)
{
    // The cast drops any fraction; the header's clocks are whole 32-bit numbers, which a double
    // holds exactly.
    return std::to_string(static_cast<std::uint64_t>(clock)) + " Hz";
}

// The GD3 tag's texts, each in English and, where given, in the original language.
void DescribeTag(const Gd3Tag& tag, std::vector<std::string>& lines)
{
    // The English line is added even when its text is empty, so a reader sees that the tag leaves
    // it blank.
    const auto pair = [&lines](const char* name, const std::string& english,
                               const std::string& original) {
        lines.push_back(std::string(name) + ": " + QuoteText(english));
        if (!original.empty()) lines.push_back(std::string(name) + " (original): " + QuoteText(original));
    };
    pair("title", tag.trackEn(), tag.trackJp());
    pair("game", tag.gameEn(), tag.gameJp());
    pair("system", tag.systemEn(), tag.systemJp());
    pair("author", tag.authorEn(), tag.authorJp());
    lines.push_back("date: " + QuoteText(tag.date()));
    lines.push_back("ripper: " + QuoteText(tag.ripper()));
    lines.push_back("notes: " + QuoteText(tag.notes()));
}

// The chips the header clocks, the converted ones first.
void DescribeChips(const VgmHeader& header, std::vector<std::string>& lines)
{
    std::string chips;
    // Appends to the captured `chips`, with a separator from the second chip on: "YM2612 at
    // 7670453 Hz, two of them, SN76489 at 3579545 Hz".
    const auto chip = [&chips](const std::string& name, double clock, bool dual) {
        chips += chips.empty() ? "" : ", ";
        chips += name + " at " + Hz(clock) + (dual ? ", two of them" : "");
    };
    if (header.fmClockHz != 0) chip("YM2612", header.fmClockHz, header.fmDual);
    if (header.psgClockHz != 0) chip("SN76489", header.psgClockHz, header.psgDual);
    if (!chips.empty()) lines.push_back("chips: " + chips);
    // The lambda goes on writing into the same string, so without this the second line would
    // repeat the chips of the first.
    chips.clear();
    for (const VgmChip& other : header.otherChips) chip(other.name, other.clockHz, other.dual);
    if (!chips.empty()) lines.push_back("other chips: " + chips + " (not converted)");
}

// What the walk passed by: other chips' commands, streams and blocks.
void DescribeSkipped(const VgmInfo& vgm, std::vector<std::string>& lines)
{
    std::string skipped;
    const auto add = [&skipped](const std::string& what, std::uint64_t count) {
        skipped += skipped.empty() ? "" : ", ";
        skipped += what + ": " + std::to_string(count);
    };
    for (const VgmSkipped& other : SkippedByChip(vgm)) add(other.chip, other.commands);
    if (vgm.dacStreamsElsewhere != 0) add("DAC streams to other chips", vgm.dacStreamsElsewhere);
    // The walk counts a block here by its type alone: YM2612 sample blocks are not among them,
    // even when samples are dropped.
    if (vgm.blocksSkipped != 0) add("data blocks of other chips or packed", vgm.blocksSkipped);
    if (!skipped.empty()) lines.push_back("skipped: " + skipped);
}

// --info's lines on a VGM's header, chips, tag, duration and loop.
class VgmFacts final : public FormatFacts {
public:
    explicit VgmFacts(VgmInfo info) : vgm_(std::move(info)) {}

    const char* Name() const override { return "VGM"; }

    void DescribeLayout(const WalkedFile& walked, std::vector<std::string>& lines) const override
    {
        const VgmHeader& header = vgm_.header;
        // Until the header has been read its fields hold only their defaults, which would be
        // printed as if the file had given them.
        if (!vgm_.headerRead) return;
        // The walk sets `dataEnd` when it leaves the data, so a walk that failed earlier leaves 0
        // and the file's size stands in.
        const std::uint64_t dataEnd = vgm_.dataEnd != 0 ? vgm_.dataEnd : walked.fileSize;
        // The positions are unsigned, so an end before the start gives 0 instead of wrapping
        // round. Data from byte 256 to 1280 gives 1024 bytes.
        lines.push_back("header: VGM " + VgmVersionText(header.version) + ", data at byte " +
                        std::to_string(header.dataStart) + ", " +
                        std::to_string(dataEnd > header.dataStart ? dataEnd - header.dataStart : 0) +
                        " bytes of commands");
        DescribeChips(header, lines);
        lines.push_back(header.rate == 0 ? std::string("rate: not given")
                                         : "rate: " + std::to_string(header.rate) + " frames a second");
        if (vgm_.tag) {
            DescribeTag(*vgm_.tag, lines);
        } else if (header.tagStart == 0) {
            lines.push_back("tag: none");
        }
        // The waits walked, where the walk went to the end; else what the header says.
        const std::uint64_t samples = walked.problem ? header.totalSamples : vgm_.samples;
        lines.push_back("duration: " + std::to_string(samples) + " samples (" +
                        FormatSamples(samples) + ")");
        // The start comes from the walk, which sets `loopFrame` on passing the loop's position,
        // but the length is the header's. A loop the header gives and the walk never reached gets
        // neither line.
        if (walked.song != nullptr && walked.song->loopFrame) {
            const std::uint32_t loopFrame = *walked.song->loopFrame;
            lines.push_back("loop: from frame " + std::to_string(loopFrame) + " (" +
                            FormatDuration(loopFrame) + "), " +
                            std::to_string(header.loopSamples) + " samples long (" +
                            FormatSamples(header.loopSamples) + ")");
        } else if (header.loopStart == 0) {
            lines.push_back("loop: none");
        }
        DescribeSkipped(vgm_, lines);
    }

    void DescribeNotes(const WalkedFile& walked, std::vector<std::string>& lines) const override
    {
        if (!vgm_.headerRead) return;
        if (!vgm_.endNote.empty()) lines.push_back("note: " + vgm_.endNote);
        // After a problem the walk's sum covers only the part walked, so comparing it with the
        // header's total would mean nothing.
        if (!walked.problem && vgm_.samples != vgm_.header.totalSamples) {
            lines.push_back("note: the header says " + std::to_string(vgm_.header.totalSamples) +
                            " samples in all, the waits add up to " + std::to_string(vgm_.samples));
        }
        if (!walked.problem && !vgm_.endCommand) {
            lines.push_back("note: the data has no end command (0x66)");
        }
        if (!vgm_.loopNote.empty()) lines.push_back("note: " + vgm_.loopNote + ": no loop");
        if (!vgm_.tagNote.empty()) lines.push_back("note: " + vgm_.tagNote);
    }

    // A file refused for its chips has no writes to count.
    bool WritesCounted(const WalkedFile& walked) const override
    {
        // The walk marks the header as read before it checks the chips, so `headerRead` alone
        // would let such a file through.
        return vgm_.headerRead &&
               !(walked.problem != nullptr && walked.problem->code() == ErrorCode::VgmNoChips);
    }

private:
    VgmInfo vgm_;
};

bool Recognises(ByteView head, bool)
{
    return HasVgmMark(head);
}

std::unique_ptr<ChipWriteSource> OpenVgm(OpenRequest request)
{
    // The size of an unpacked file isn't known before it is unpacked.
    const bool inside = request.insideGzip;
    // A size of 0 stands for not known; the size at hand for a gzipped file must not be used as a
    // limit on positions in the unpacked data.
    return std::make_unique<VgmSource>(
        Prefixed(std::move(request.head), 0, std::move(request.rest)),
        inside ? 0 : request.expectedSize, request.options.frameRate,
        inside ? " of the unpacked file" : " of the file",
        request.options.dacSamples ? VgmSamples::Kept : VgmSamples::Dropped);
}

} // namespace

// Defined here because `VgmFacts` is local to this file. The facts hold their own copy of the info
// and stay valid after the source is gone.
std::shared_ptr<const FormatFacts> VgmSource::Facts() const
{
    return std::make_shared<VgmFacts>(Info());
}

const InputFormat& VgmFormat()
{
    // Static storage keeps the returned reference valid for the whole run.
    static constexpr InputFormat kFormat{"VGM", 4, Recognises, OpenVgm};
    return kFormat;
}

} // namespace vorlane
