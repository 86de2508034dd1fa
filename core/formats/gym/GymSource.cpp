/*
 * Opens a .gym log as a source of chip writes and describes it for --info. OpenGym builds a
 * GymSource, which reads the layout from the head of the file and then chains the head's remaining
 * bytes and the rest of the file into one run of chunks; packed commands get an InflatingChunks on
 * top. Next hands those chunks on. Facts copies the layout into a GymFacts, whose count of
 * trailing bytes is final only once the chunks have been read to their end.
 */
#include "formats/gym/GymSource.h"

#include "formats/gym/GymFile.h"
#include "formats/gzip/Inflate.h"
#include "text/Text.h"

#include <utility>

namespace vorlane {

namespace {

// Every value but Gzip comes out as zlib, None too, so the caller rules out None first, as
// DescribeLayout does.
const char* PackingName(GymPacking packing)
{
    return packing == GymPacking::Gzip ? "gzip" : "zlib";
}

// --info's lines on a log's header and packing.
class GymFacts final : public FormatFacts {
public:
    explicit GymFacts(GymLog log) : log_(std::move(log)) {}

    const char* Name() const override { return "GYM"; }
    bool TakesAnyBytes() const override { return true; }

    void DescribeLayout(const WalkedFile& walked, std::vector<std::string>& lines) const override
    {
        // The log of a gzip file is what the file unpacks to.
        const std::uint64_t logSize =
            log_.insideGzip ? log_.commandOffset + walked.commandBytes : walked.fileSize;
        // The commands without what stands before them: a log of 1000 bytes whose commands start
        // at 400 gives 600.
        const std::uint64_t stored = logSize - log_.commandOffset;
        if (!log_.hasHeader) {
            lines.push_back("header: none, a bare log of " + std::to_string(logSize) + " bytes");
            return;
        }
        if (log_.packing == GymPacking::None) {
            lines.push_back("header: GYMX, commands not packed: " + std::to_string(stored) + " bytes");
        } else {
            lines.push_back("header: GYMX, commands packed with " +
                            std::string(PackingName(log_.packing)) + ": " + std::to_string(stored) +
                            " bytes in the file, " + std::to_string(log_.header.packedSize) +
                            " unpacked");
        }
        const GymHeader& header = log_.header;
        lines.push_back("title: " + QuoteText(header.title));
        lines.push_back("game: " + QuoteText(header.game));
        lines.push_back("copyright: " + QuoteText(header.copyright));
        lines.push_back("emulator: " + QuoteText(header.emulator));
        lines.push_back("dumper: " + QuoteText(header.dumper));
        lines.push_back("comment: " + QuoteText(header.comment));
        // Zero stands for no loop, so it is not printed as a frame.
        lines.push_back(header.loopStart == 0
                            ? std::string("loop start: none")
                            : "loop start: frame " + std::to_string(header.loopStart) + " (" +
                                  FormatDuration(header.loopStart) + ")");
    }

    void DescribeNotes(const WalkedFile&, std::vector<std::string>& lines) const override
    {
        if (log_.trailingBytes != 0) {
            lines.push_back("note: " + std::to_string(log_.trailingBytes) +
                            " bytes after the end of the packed stream are ignored");
        }
    }

    // What a damaged packed stream unpacked is not the log's.
    bool WritesCounted(const WalkedFile& walked) const override
    {
        return walked.problem == nullptr || !IsUnpackingProblem(*walked.problem);
    }

private:
    GymLog log_;
};

class GymSource final : public ChipWriteSource {
public:
    // The layout is read before the head is moved away below, and before song_ and place_, which
    // are made from it. That order comes from layout_ being declared ahead of them.
    explicit GymSource(OpenRequest request)
        : layout_(ReadLogLayout(request.head)), song_(SongOf(layout_)), place_(layout_.Place())
    {
        layout_.insideGzip = request.insideGzip;
        // Only commands that are not packed get this wording; packed ones keep what
        // layout_.Place() gave.
        if (request.insideGzip && layout_.packing == GymPacking::None) {
            place_.where = " of the unpacked file";
        }
        const std::size_t offset = layout_.commandOffset;
        NextChunk commands = Prefixed(std::move(request.head), offset, std::move(request.rest));
        if (layout_.packing == GymPacking::None) {
            next_ = std::move(commands);
            // The sizes are unsigned, so a file no longer than the offset has to give 0 instead of
            // wrapping: 1000 less 400 is 600, but 300 less 400 would be a huge number.
            expected_ = request.expectedSize > offset ? request.expectedSize - offset : 0;
            return;
        }
        // A declared size too large is refused at the first piece, before any unpacking, so that
        // the header is known to whoever describes the file.
        checkDeclared_ = true;
        inflater_ = std::make_shared<InflatingChunks>(std::move(commands), PackedCommands(layout_),
                                                      request.options.chunkBytes);
        // The closure shares the inflater with inflater_, which Facts asks for the trailing bytes.
        next_ = [inflater = inflater_](ByteView carry) { return inflater->Next(carry); };
        expected_ = layout_.header.packedSize;
    }

    ByteView Next(ByteView carry) override
    {
        // The flag is cleared only after the check returns, so if it throws, a later call checks
        // again instead of unpacking.
        if (checkDeclared_) {
            CheckDeclaredSize(layout_);
            checkDeclared_ = false;
        }
        return next_(carry);
    }
    StreamPlace Place() const override { return place_; }
    const SongInfo& Song() const override { return song_; }
    std::uint64_t ExpectedBytes() const override { return expected_; }
    std::shared_ptr<const FormatFacts> Facts() const override
    {
        // A copy, so that layout_ stays as it was read and the facts can outlive this source.
        // Before the packed stream has ended, the inflater still reports 0 trailing bytes.
        GymLog layout = layout_;
        if (inflater_) layout.trailingBytes = static_cast<std::size_t>(inflater_->trailingBytes());
        return std::make_shared<GymFacts>(std::move(layout));
    }

private:
    GymLog layout_;
    std::shared_ptr<InflatingChunks> inflater_;
    bool checkDeclared_ = false;
    SongInfo song_;
    StreamPlace place_;
    NextChunk next_;
    std::uint64_t expected_ = 0;
};

// Both arguments are ignored, so even a gzip file within a gzip file, which the gzip format turns
// down, is accepted here.
bool AnyFile(ByteView, bool)
{
    return true;
}

std::unique_ptr<ChipWriteSource> OpenGym(OpenRequest request)
{
    return std::make_unique<GymSource>(std::move(request));
}

} // namespace

const InputFormat& GymFormat()
{
    // Enough to read a GYMX header and tell how the commands behind it are packed.
    static constexpr InputFormat kFormat{"GYM", kGymHeaderSize + 2, AnyFile, OpenGym};
    return kFormat;
}

} // namespace vorlane
