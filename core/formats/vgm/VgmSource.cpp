#include "formats/vgm/VgmSource.h"

#include "formats/vgm/VgmCommands.h"
#include "formats/vgm/VgmOutput.h"
#include "formats/vgm/VgmWalk.h"
#include "stream/ByteReader.h"
#include "text/Text.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vorlane {

using namespace vgm;

namespace {

constexpr std::uint32_t kPalRate = 50;

static_assert(kLongestCommand <= kMaxCarry);

// The output a piece holds before it goes: small enough to stay in the processor's cache with
// the piece it came from.
constexpr std::size_t kOutTarget = kReadChunkBytes;

} // namespace

VgmSource::Walk::Walk(NextChunk next, std::uint64_t fileSize, double frameRate, const char* where,
                      VgmSamples samples)
    : fileSize_(fileSize), frameRateAsked_(frameRate), where_(where),
      samples_(samples == VgmSamples::Kept), input_(std::move(next)),
      out_(kMaxCarry + kOutTarget + kOutSlack), streams_(bank_, info, samples_)
{
    if (frameRate != 0 && !(frameRate >= 1 && frameRate <= kVgmSampleRate)) {
        throw std::invalid_argument("VgmSource: a frame rate from 1 to 44100, or 0");
    }
}

void VgmSource::Walk::ThrowCut(std::uint8_t command, std::uint64_t position) const
{
    throw VorlaneError(ErrorCode::VgmCommandCut, "the VGM ends inside a command (" +
                                                     HexByte(command) + " at byte " +
                                                     std::to_string(position) + where_ + ")");
}

void VgmSource::Walk::ThrowUnknown(std::uint8_t command, std::uint64_t position) const
{
    throw VorlaneError(ErrorCode::VgmUnknownCommand, "the VGM has an unknown command " +
                                                         HexByte(command) + " at byte " +
                                                         std::to_string(position) + where_);
}

void VgmSource::Walk::ThrowBlockOutside(std::uint64_t start, std::uint64_t size,
                                        const std::string& why) const
{
    throw VorlaneError(ErrorCode::VgmBlockOutsideFile,
                       "the data block at byte " + std::to_string(start) + where_ + " holds " +
                           std::to_string(size) + " bytes, " + why);
}

void VgmSource::Walk::SetFrameRate(double frameRate)
{
    clock_.SetRate(frameRate);
    song.frameRate = frameRate;
    info.frameRate = frameRate;
}

void VgmSource::Walk::ReadHeader()
{
    const ByteView first = input_.Head([](ByteView bytes) { return VgmHeaderExtent(bytes); });
    const VgmHeader header = ReadVgmHeader(first, where_);
    // Known before a refusal for the chips, so that --info can still tell them.
    info.header = header;
    info.headerRead = true;
    CheckVgmChips(header);
    // A head shorter than its extent is the whole file.
    if (input_.ended && fileSize_ == 0) fileSize_ = first.size();
    CheckVgmDataStart(header, fileSize_, where_);
    song.fmClockHz = header.fmClockHz;
    song.psgClockHz = header.psgClockHz;
    if (frameRateAsked_ != 0) {
        SetFrameRate(frameRateAsked_);
    } else {
        SetFrameRate(header.rate == kPalRate ? kPalFrameRate : kNtscFrameRate);
    }
    FindDataEnd(header);
    SetMarks(header);
    phase_ = Phase::BeforeData;
}

// Where the data ends: where the header says the file does, unless that can't be.
void VgmSource::Walk::FindDataEnd(const VgmHeader& header)
{
    const std::uint64_t declared = header.declaredEnd;
    if (declared == 0) {
        info.endNote = "the end-of-file offset is 0: the data is read to the file's end";
    } else if (declared < header.dataStart) {
        info.endNote = "the end-of-file offset says the file ends at byte " +
                       std::to_string(declared) + ", before its data: the data is read to the "
                       "file's end";
    } else if (fileSize_ != 0 && declared > fileSize_) {
        info.endNote = "the end-of-file offset says the file ends at byte " +
                       std::to_string(declared) + ", past its end (" + std::to_string(fileSize_) +
                       " bytes): the data is read to the file's end";
    } else {
        dataEnd_ = declared;
    }
    if (dataEnd_ == kUnknown && fileSize_ != 0) dataEnd_ = fileSize_;
}

// The places the walk must notice as it passes them: the tag's start and the loop's.
void VgmSource::Walk::SetMarks(const VgmHeader& header)
{
    tag_.Expect(header.tagStart);
    if (header.tagStart != 0 && header.tagStart >= header.dataStart) tagMark_ = header.tagStart;
    if (header.loopStart != 0) {
        if (header.loopStart < header.dataStart || header.loopStart >= dataEnd_) {
            info.loopNote = "the loop offset points to byte " + std::to_string(header.loopStart) +
                            where_ + ", outside the data";
        } else {
            loopAt_ = header.loopStart;
        }
    }
}

// Frame bytes up to the frame of `sample`, as far as the room goes. True when all are out.
bool VgmSource::Walk::EmitFramesTo(std::uint8_t*& out, std::uint64_t sample)
{
    const std::uint64_t wanted = clock_.FrameOf(sample) - clock_.frames;
    const std::uint64_t count =
        std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(bufEnd_ - out));
    std::memset(out, kCmdFrame, static_cast<std::size_t>(count));
    out += count;
    clock_.Passed(count);
    return count == wanted;
}

// Moves the time on to until_: the frame bytes and the streams' DAC writes on the way, in the
// order they happen. False when the room runs out first; the next call goes on from there.
bool VgmSource::Walk::CatchUp(std::uint8_t*& out)
{
    for (;;) {
        const std::uint64_t due = streams_.nextTime();
        if (due < until_) {
            // A frame that starts at or before the write comes first.
            if (due >= clock_.nextBoundary) {
                if (!EmitFramesTo(out, due)) return false;
                continue;
            }
            now_ = streams_.WriteDue(out, bufEnd_, std::min(until_, clock_.nextBoundary), now_);
            if (bufEnd_ - out < 4 && streams_.nextTime() < std::min(until_, clock_.nextBoundary)) {
                return false;
            }
            continue;
        }
        if (until_ >= clock_.nextBoundary && !EmitFramesTo(out, until_)) return false;
        now_ = until_;
        return true;
    }
}

void VgmSource::Walk::BeginBlock(const std::uint8_t* command)
{
    const std::uint64_t position = input_.PosOf(command);
    const std::uint8_t type = command[2];
    const std::uint64_t size = LittleEndian32(command + 3);
    const std::uint64_t end = position + kBlockHeaderSize + size;
    if (dataEnd_ != kUnknown && end > dataEnd_) {
        ThrowBlockOutside(position, size, "but the file ends " +
                                              std::to_string(dataEnd_ - position) +
                                              " bytes after its start");
    }
    if (end > kMaxInputBytes) ThrowBlockOutside(position, size, "more than the largest file read");
    input_.in = command + kBlockHeaderSize;
    block_ = {.left = size, .start = position, .size = size,
              .kept = type == kBlockYm2612Pcm && samples_};
    if (type == kBlockYm2612Pcm) {
        info.pcmBankBytes += size;
    } else {
        ++info.blocksSkipped;
    }
    if (block_.kept) bank_.BeginBlock(size, fileSize_ != 0);
}

// The data block's bytes at hand into the bank (or over them), then the next piece while more
// are due.
void VgmSource::Walk::TakeBlock()
{
    while (block_.left > 0) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_.left, input_.left()));
        if (block_.kept) bank_.Append(input_.in, count);
        input_.in += count;
        block_.left -= count;
        if (block_.left > 0 && !input_.Pull()) {
            ThrowBlockOutside(block_.start, block_.size,
                              "but the file ends " +
                                  std::to_string(input_.PosOf(input_.in) - block_.start) +
                                  " bytes after its start");
        }
    }
}

std::uint64_t VgmSource::Walk::NextMark() const
{
    std::uint64_t mark = kUnknown;
    if (loopAt_ != 0) mark = loopAt_;
    if (tagMark_ != 0) mark = std::min(mark, tagMark_);
    return mark;
}

// The walk has reached a mark (a command at or past it): the loop's frame, or the tag's start.
void VgmSource::Walk::PassMark()
{
    const std::uint64_t position = input_.PosOf(input_.in);
    if (loopAt_ != 0 && position >= loopAt_) {
        song.loopFrame = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(clock_.frames, std::numeric_limits<std::uint32_t>::max()));
        loopAt_ = 0;
    }
    if (tagMark_ != 0 && position >= tagMark_) {
        tagMark_ = 0;
        // Data without its end command stops where the tag begins; a tag offset that points
        // among the commands is no tag, and the walk goes on.
        if (position == tag_.start() && input_.Ensure(4) &&
            std::memcmp(input_.in, "Gd3 ", 4) == 0) {
            EndData(false);
        }
    }
}

void VgmSource::Walk::EndData(bool endCommand)
{
    const std::uint64_t position = input_.PosOf(input_.in);
    info.endCommand = endCommand;
    info.dataEnd = position;
    if (loopAt_ != 0) {
        info.loopNote = "the loop offset points to byte " + std::to_string(loopAt_) + where_ +
                        ", past the end of the data";
        loopAt_ = 0;
    }
    tagMark_ = 0;
    if (!tag_.done() && tag_.start() >= info.header.dataStart && tag_.start() < position) {
        tag_.Refuse(info, "the GD3 offset points to byte " + std::to_string(tag_.start()) +
                              where_ + ", inside the data");
    }
    phase_ = tag_.done() ? Phase::Done : Phase::Tag;
}

// Moves over the input to `position`, gathering the tag's bytes on the way. False when the
// input ends first.
bool VgmSource::Walk::SkipTo(std::uint64_t position)
{
    while (input_.PosOf(input_.in) < position) {
        if (input_.in == input_.end && !input_.Pull()) return false;
        const std::uint64_t at = input_.PosOf(input_.in);
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(position - at, input_.left()));
        tag_.Absorb(at, input_.in, count, info);
        input_.in += count;
    }
    return true;
}

// A tag before the data passes on the way and is read from what was gathered.
void VgmSource::Walk::SkipToData()
{
    if (!SkipTo(info.header.dataStart)) {
        throw VorlaneError(ErrorCode::VgmDataOutsideFile,
                           "the VGM data offset points to byte " +
                               std::to_string(info.header.dataStart) + where_ + ", past its end (" +
                               std::to_string(input_.PosOf(input_.in)) + " bytes)");
    }
    if (tag_.start() != 0 && tag_.start() < info.header.dataStart) tag_.Finish(song, info);
    phase_ = Phase::Data;
}

// The tag after the data: skipped to, gathered, read.
void VgmSource::Walk::ReadTag()
{
    if ((fileSize_ != 0 && tag_.start() >= fileSize_) || !SkipTo(tag_.start())) {
        tag_.Refuse(info, "the GD3 offset points to byte " + std::to_string(tag_.start()) +
                              where_ + ", past its end");
    } else {
        while (!tag_.done() && SkipTo(tag_.end()) && !tag_.complete()) {
        }
    }
    tag_.Finish(song, info);
    phase_ = Phase::Done;
}

// One step of the walk over the data: whatever stands at the input.
void VgmSource::Walk::StepData(std::uint8_t*& out)
{
    if (block_.left > 0) {
        TakeBlock();
        return;
    }
    // The end of the data first: a mark there has no command to stand at, whether the end was
    // known from the file's size or found by reading.
    const std::uint64_t position = input_.PosOf(input_.in);
    if (position >= dataEnd_) {
        EndData(false);
        return;
    }
    if (input_.in == input_.end) {
        if (!input_.Pull()) {
            if (dataEnd_ != kUnknown && info.endNote.empty()) {
                info.endNote = "the end-of-file offset says the file ends at byte " +
                               std::to_string(dataEnd_) + ", past its end (" +
                               std::to_string(position) + " bytes): the data is read to the "
                               "file's end";
            }
            EndData(false);
        }
        return;
    }
    if (position >= NextMark()) {
        PassMark();
        return;
    }
    switch (WalkCommands(out)) {
    case WalkStop::Limit:
    case WalkStop::CatchUp: return;
    case WalkStop::Shortage:
        // Cut by the data's end, or by the piece's: then the next piece completes it.
        if (input_.PosOf(input_.end) >= dataEnd_ || !input_.Pull()) {
            ThrowCut(*input_.in, input_.PosOf(input_.in));
        }
        return;
    case WalkStop::Block: BeginBlock(input_.in); return;
    case WalkStop::Stream:
        streams_.Command(input_.in, now_);
        input_.in += kCommandLength[*input_.in];
        return;
    case WalkStop::End: EndData(true); return;
    }
}

ByteView VgmSource::Walk::Next(ByteView carry)
{
    try {
        return Walked(carry);
    } catch (const VorlaneError& error) {
        DrainAfter(error);
        throw;
    }
}

ByteView VgmSource::Walk::Walked(ByteView carry)
{
    if (carry.size() > kMaxCarry) throw std::logic_error("VgmSource: carry too long");
    std::uint8_t* const begin = out_.data();
    if (!carry.empty()) std::memmove(begin, carry.data(), carry.size());
    std::uint8_t* out = begin + carry.size();
    outLimit_ = begin + kMaxCarry + kOutTarget;
    bufEnd_ = begin + out_.size() - 1; // Put3 stores a byte beyond its three
    if (phase_ == Phase::Header) ReadHeader();
    for (;;) {
        if (!CatchUp(out) || out >= outLimit_) break;
        if (phase_ == Phase::BeforeData) {
            SkipToData();
        } else if (phase_ == Phase::Data) {
            StepData(out);
        } else if (phase_ == Phase::Tag) {
            ReadTag();
        } else {
            // The rest of the file is read too, as a whole file would be: a read error or a
            // damaged packing after the song still fails the conversion.
            input_.Drain();
            break;
        }
    }
    info.samples = now_;
    info.frames = clock_.frames;
    return ByteView(begin, static_cast<std::size_t>(out - begin));
}

void VgmSource::Walk::DrainAfter(const VorlaneError& error)
{
    // Read whole, the file would have shown a fault of its own (a read error, a damaged
    // packing) before any in its commands; so it does here. An error of the input itself
    // needs no more reading.
    const int number = error.number();
    if (number < static_cast<int>(ErrorCode::VgmHeaderCutShort) ||
        number > static_cast<int>(ErrorCode::VgmUnknownCommand)) {
        return;
    }
    input_.Drain();
}

VgmSource::VgmSource(NextChunk next, std::uint64_t fileSize, double frameRate, const char* where,
                     VgmSamples samples)
    : walk_(std::make_unique<Walk>(std::move(next), fileSize, frameRate, where, samples))
{
}

VgmSource::~VgmSource() = default;

ByteView VgmSource::Next(ByteView carry)
{
    return walk_->Next(carry);
}

StreamPlace VgmSource::Place() const
{
    return {0, " of the writes read from the VGM"};
}

const SongInfo& VgmSource::Song() const
{
    return walk_->song;
}

const VgmInfo& VgmSource::Info() const
{
    return walk_->info;
}

} // namespace vorlane
