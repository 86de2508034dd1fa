#include "formats/vgm/VgmSource.h"

#include "chips/Ym2612.h"
#include "stream/ByteReader.h"
#include "stream/LogCommands.h"
#include "text/Text.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vorlane {

namespace {

// Commands of the data.
constexpr std::uint8_t kVgmPsg = 0x50;
constexpr std::uint8_t kVgmFmPort0 = 0x52;
constexpr std::uint8_t kVgmFmPort1 = 0x53;
constexpr std::uint8_t kVgmWait = 0x61;      // nnnn samples
constexpr std::uint8_t kVgmWaitNtsc = 0x62;  // a 60th of a second
constexpr std::uint8_t kVgmWaitPal = 0x63;   // a 50th
constexpr std::uint8_t kVgmEnd = 0x66;
constexpr std::uint8_t kVgmDataBlock = 0x67; // 66 tt ssssssss, then the data
constexpr std::uint8_t kVgmShortWait = 0x70; // 0x7n: n + 1 samples
constexpr std::uint8_t kVgmDacWait = 0x80;   // 0x8n: the bank's next byte to the DAC, n samples
constexpr std::uint8_t kVgmStreamSetup = 0x90;
constexpr std::uint8_t kVgmStreamData = 0x91;
constexpr std::uint8_t kVgmStreamFrequency = 0x92;
constexpr std::uint8_t kVgmStreamStart = 0x93;
constexpr std::uint8_t kVgmStreamStop = 0x94;
constexpr std::uint8_t kVgmStreamStartBlock = 0x95;
constexpr std::uint8_t kVgmSeek = 0xE0;
// The first two bytes of a sample write to the DAC (0x52 0x2A), in little-endian order.
constexpr std::uint16_t kVgmSampleWrite = kVgmFmPort0 | ym2612::kRegDacSample << 8;

constexpr std::uint32_t kSamplesNtscFrame = 735;
constexpr std::uint32_t kSamplesPalFrame = 882;
constexpr std::uint32_t kPalRate = 50;

// A data block: the command, a compatibility byte, the type and the size.
constexpr std::size_t kBlockHeaderSize = 7;
constexpr std::uint8_t kBlockYm2612Pcm = 0x00;

// DAC streams: the chip type of the YM2612, the id that means "every stream" (or none), the
// flags of a start.
constexpr std::uint8_t kStreamChipYm2612 = 0x02;
constexpr std::uint8_t kStreamAll = 0xFF;
constexpr std::size_t kStreams = 255;
constexpr std::uint32_t kStartOffsetKeep = 0xFFFFFFFF;
constexpr std::uint8_t kLengthModeBits = 0x0F;
constexpr std::uint8_t kLengthPosition = 0; // only moves the stream's place in the data
constexpr std::uint8_t kLengthCommands = 1;
constexpr std::uint8_t kLengthMilliseconds = 2;
constexpr std::uint8_t kLengthToEnd = 3;
constexpr std::uint8_t kStartReverse = 0x10;
constexpr std::uint8_t kStartLoop = 0x80;
constexpr std::uint8_t kFastLoop = 0x01;
constexpr std::uint8_t kFastReverse = 0x10;

// A tag longer than this is not read: it would be no tag a person wrote.
constexpr std::uint64_t kMaxTagBytes = std::uint64_t{1} << 20;

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The length of each command, operands included (the fixed part of a data block); 0 for a byte
// that is no command.
constexpr std::array<std::uint8_t, 256> kCommandLength = [] {
    std::array<std::uint8_t, 256> length{};
    const auto range = [&length](unsigned first, unsigned last, std::uint8_t bytes) {
        for (unsigned c = first; c <= last; ++c) length[c] = bytes;
    };
    range(0x30, 0x3F, 2); // one operand (0x30: the second PSG)
    range(0x40, 0x4E, 3);
    range(0x4F, 0x50, 2); // Game Gear stereo, PSG
    range(0x51, 0x5F, 3); // FM chips: register, data
    length[kVgmWait] = 3;
    length[kVgmWaitNtsc] = 1;
    length[kVgmWaitPal] = 1;
    length[0x64] = 4; // a new length for 0x62/0x63, never put to use
    length[kVgmEnd] = 1;
    length[kVgmDataBlock] = kBlockHeaderSize;
    length[0x68] = 12; // PCM RAM write
    range(0x70, 0x8F, 1);
    length[kVgmStreamSetup] = 5;
    length[kVgmStreamData] = 5;
    length[kVgmStreamFrequency] = 6;
    length[kVgmStreamStart] = 11;
    length[kVgmStreamStop] = 2;
    length[kVgmStreamStartBlock] = 5;
    range(0xA0, 0xBF, 3);
    range(0xC0, 0xDF, 4);
    range(0xE0, 0xFF, 5);
    return length;
}();

constexpr std::size_t kLongestCommand = 12;
static_assert(kLongestCommand <= kMaxCarry);

// Whose writes a skipped command carries, for --info.
const char* ChipOfCommand(std::uint8_t command)
{
    static constexpr const char* kFm[16] = {
        nullptr,  "YM2413", "YM2612", "YM2612",  "YM2151", "YM2203", "YM2608", "YM2608",
        "YM2610", "YM2610", "YM3812", "YM3526",  "Y8950",  "YMZ280B", "YMF262", "YMF262"};
    static constexpr const char* kFmSecond[16] = {
        nullptr,
        "YM2413 (second chip)",
        "YM2612 (second chip)",
        "YM2612 (second chip)",
        "YM2151 (second chip)",
        "YM2203 (second chip)",
        "YM2608 (second chip)",
        "YM2608 (second chip)",
        "YM2610 (second chip)",
        "YM2610 (second chip)",
        "YM3812 (second chip)",
        "YM3526 (second chip)",
        "Y8950 (second chip)",
        "YMZ280B (second chip)",
        "YMF262 (second chip)",
        "YMF262 (second chip)"};
    static constexpr const char* kB[12] = {"RF5C68",   "RF5C164",  "PWM",     "Game Boy DMG",
                                           "NES APU",  "MultiPCM", "uPD7759", "OKIM6258",
                                           "OKIM6295", "HuC6280",  "K053260", "Pokey"};
    static constexpr const char* kC[6] = {"Sega PCM", "RF5C68", "RF5C164",
                                          "MultiPCM", "QSound", "SCSP"};
    static constexpr const char* kD[5] = {"YMF278B", "YMF271", "K051649", "K054539", "C140"};
    const unsigned low = command & 0x0F;
    if (command == 0x30) return "SN76489 (second chip)";
    if (command == 0x3F) return "Game Gear stereo (second chip)";
    if (command == 0x4F) return "Game Gear stereo";
    if (command >= 0x51 && command <= 0x5F) return kFm[low];
    if (command == 0x64) return "wait length overrides";
    if (command == 0x68) return "PCM RAM";
    if (command == 0xA0) return "AY8910";
    if (command >= 0xA1 && command <= 0xAF) return kFmSecond[low];
    if (command >= 0xB0 && command <= 0xBB) return kB[command - 0xB0];
    if (command >= 0xC0 && command <= 0xC5) return kC[command - 0xC0];
    if (command >= 0xD0 && command <= 0xD4) return kD[command - 0xD0];
    return "reserved commands";
}

// The writes to our chips: 0x50 (PSG), 0x52 and 0x53 (YM2612).
constexpr bool IsOurWrite(std::uint8_t command)
{
    return ((command | 1) == kVgmFmPort1) | (command == kVgmPsg);
}

constexpr bool IsDacWrite(std::uint8_t command)
{
    return (command & 0xF0) == kVgmDacWait;
}

// Of the eight commands at `in` (little-endian machines), how many in a row from the first are
// 0x8n (`run`: up to the first other one, all eight when none is, as countr_zero gives 64 for
// none), and the samples they wait in all.
inline std::uint64_t DacRunOfEight(const std::uint8_t* in, int& run)
{
    std::uint64_t commands;
    std::memcpy(&commands, in, 8);
    const std::uint64_t others = (commands & 0xF0F0F0F0F0F0F0F0) ^ 0x8080808080808080;
    run = std::countr_zero(others) / 8;
    const std::uint64_t inRun = ((std::uint64_t{1} << (4 * run)) << (4 * run)) - 1;
    return ((commands & inRun & 0x0F0F0F0F0F0F0F0F) * 0x0101010101010101) >> 56;
}

// Stores a three-byte command as one four-byte store; the buffer keeps a byte of room past it.
[[gnu::always_inline]] inline void Put3(std::uint8_t*& out, std::uint8_t command, std::uint8_t reg,
                                        std::uint8_t data)
{
    const std::uint32_t word = command | static_cast<std::uint32_t>(reg) << 8 |
                               static_cast<std::uint32_t>(data) << 16;
    std::memcpy(out, &word, sizeof word);
    out += 3;
}

// The output a piece holds before it goes: small enough to stay in the processor's cache with
// the piece it came from.
constexpr std::size_t kOutTarget = kReadChunkBytes;
// Past the target: one command's writes and the byte of room of Put3.
constexpr std::size_t kOutSlack = 16;

// One DAC stream of the stream commands 0x90-0x95.
struct DacStream {
    bool toDac = false;     // set up for the first YM2612's DAC: port 0, register 0x2A
    bool fromBank = false;  // reads the YM2612 PCM bank (data bank 0x00)
    bool playing = false;
    bool loop = false;
    std::uint8_t step = 1;
    std::uint8_t stepBase = 0;
    std::uint32_t frequency = 0; // writes a second
    std::uint64_t position = 0;  // in the bank, of the next write
    bool reverse = false;
    std::uint64_t left = 0;      // writes left in this pass
    std::uint64_t passFirst = 0; // where a pass starts, and its writes, for a loop
    std::uint64_t passWrites = 0;
    std::uint64_t anchor = 0;    // the sample the writes are counted from
    std::uint64_t steps = 0;     // writes since the anchor
    std::uint64_t nextTime = 0;  // the sample of the next write
};

enum class Phase { Header, BeforeData, Data, Tag, Done };

// Why the walk over commands stopped.
enum class WalkStop {
    Limit,     // the end of the bytes it could walk, the output's room, or a mark
    CatchUp,   // time moved on where frames or stream writes need more room or care
    Shortage,  // a command the bytes at hand cut short
    Block,     // a data block begins
    Stream,    // a DAC stream command
    End,       // the end command
};

} // namespace

class VgmSource::Walk {
public:
    Walk(NextChunk next, std::uint64_t fileSize, double frameRate, const char* where,
         VgmSamples samples)
        : next_(std::move(next)), fileSize_(fileSize), frameRateAsked_(frameRate), where_(where),
          samples_(samples == VgmSamples::Kept), out_(kMaxCarry + kOutTarget + kOutSlack)
    {
        if (frameRate != 0 && !(frameRate >= 1 && frameRate <= kVgmSampleRate)) {
            throw std::invalid_argument("VgmSource: a frame rate from 1 to 44100, or 0");
        }
    }

    ByteView Next(ByteView carry);

    SongInfo song;
    VgmInfo info;

private:
    std::uint64_t PosOf(const std::uint8_t* at) const
    {
        return viewPos_ + static_cast<std::uint64_t>(at - viewBegin_);
    }
    bool Pull();
    bool Ensure(std::size_t bytes);
    void ReadHeader();
    void SetFrameRate(double frameRate);
    std::uint64_t FrameOf(std::uint64_t sample) const
    {
        return whole_ != 0 ? sample / whole_ : sample * 1000 / milli_;
    }
    std::uint64_t Boundary(std::uint64_t frame) const
    {
        return whole_ != 0 ? frame * whole_ : (frame * milli_ + 999) / 1000;
    }
    bool EmitFramesTo(std::uint8_t*& out, std::uint64_t sample);
    bool CatchUp(std::uint8_t*& out);
    DacStream* Earliest();
    void StepStream(DacStream& stream, std::uint8_t*& out);
    void Stop(DacStream& stream);
    void Play(DacStream& stream, std::uint64_t first, std::uint64_t writes, bool reverse,
              bool loop);
    void Retime(DacStream& stream);
    void StreamCommand(const std::uint8_t* command);
    WalkStop WalkCommands(std::uint8_t*& out);
    void StepData(std::uint8_t*& out);
    void BeginBlock(const std::uint8_t* command);
    void TakeBlock();
    std::uint64_t NextMark() const;
    void PassMark();
    void EndData(bool endCommand);
    bool SkipTo(std::uint64_t position);
    void Absorb(std::uint64_t position, const std::uint8_t* bytes, std::size_t count);
    void ReadTag();
    void FinishTag();
    [[noreturn]] void ThrowCut(std::uint8_t command, std::uint64_t position) const;
    ByteView Walked(ByteView carry);
    void DrainAfter(const VorlaneError& error);

    NextChunk next_;
    std::uint64_t fileSize_;
    double frameRateAsked_;
    const char* where_;
    bool samples_; // the DAC writes are handed over
    Phase phase_ = Phase::Header;

    // The bytes at hand: a piece of `next_`, or `head_` at the start. `viewPos_` is the file
    // position of `viewBegin_`.
    const std::uint8_t* viewBegin_ = nullptr;
    const std::uint8_t* viewEnd_ = nullptr;
    const std::uint8_t* in_ = nullptr;
    std::uint64_t viewPos_ = 0;
    bool inputEnded_ = false;
    Bytes head_;

    Bytes out_;
    std::uint8_t* outLimit_ = nullptr;
    std::uint8_t* bufEnd_ = nullptr;

    // Time: the walk's sample, the sample it must reach before the next command, the frames
    // handed over and the sample the next frame starts at. A frame lasts milli_ / 1000
    // samples; whole_ is that number when it is whole.
    std::uint64_t now_ = 0;
    std::uint64_t until_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t nextBoundary_ = 0;
    std::uint64_t milli_ = kSamplesNtscFrame * 1000;
    std::uint64_t whole_ = kSamplesNtscFrame;

    std::uint64_t dataEnd_ = kUnknown;
    std::uint64_t loopAt_ = 0;   // 0 once passed, or none
    std::uint64_t tagMark_ = 0;  // the tag's start while the walk may still reach it

    // The YM2612 PCM bank, its blocks, the 0x8n commands' place in it.
    Bytes bank_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_; // start, size
    std::uint64_t bankPos_ = 0;
    std::uint64_t blockLeft_ = 0;
    std::uint64_t blockStart_ = 0; // the block's command, for messages
    std::uint64_t blockSize_ = 0;
    bool blockKept_ = false;

    std::array<DacStream, kStreams> streams_{};
    std::vector<std::uint8_t> active_; // the streams making DAC writes

    // The tag, gathered as its bytes pass.
    std::uint64_t tagStart_ = 0;
    std::uint64_t tagEnd_ = 0; // as far as known: its header, then its texts
    bool tagLengthKnown_ = false;
    bool tagDone_ = true;
    Bytes tagBytes_;
};

void VgmSource::Walk::ThrowCut(std::uint8_t command, std::uint64_t position) const
{
    throw VorlaneError(ErrorCode::VgmCommandCut, "the VGM ends inside a command (" +
                                                     HexByte(command) + " at byte " +
                                                     std::to_string(position) + where_ + ")");
}

// The next piece, with the bytes not yet walked in front. False at the end of the input.
bool VgmSource::Walk::Pull()
{
    if (inputEnded_) return false;
    const std::uint64_t position = PosOf(in_);
    const ByteView carry(in_, static_cast<std::size_t>(viewEnd_ - in_));
    const ByteView piece = next_(carry);
    viewBegin_ = in_ = piece.data();
    viewEnd_ = piece.data() + piece.size();
    viewPos_ = position;
    if (piece.size() == carry.size()) inputEnded_ = true;
    return !inputEnded_;
}

// At least `bytes` (at most kMaxCarry) at hand, unless the input ends first.
bool VgmSource::Walk::Ensure(std::size_t bytes)
{
    while (static_cast<std::size_t>(viewEnd_ - in_) < bytes) {
        if (!Pull()) return false;
    }
    return true;
}

void VgmSource::Walk::SetFrameRate(double frameRate)
{
    milli_ = static_cast<std::uint64_t>(std::llround(kVgmSampleRate * 1000.0 / frameRate));
    whole_ = milli_ % 1000 == 0 ? milli_ / 1000 : 0;
    nextBoundary_ = Boundary(1);
    song.frameRate = frameRate;
    info.frameRate = frameRate;
}

void VgmSource::Walk::ReadHeader()
{
    // The header's bytes in one place: the first piece where it holds them, else gathered.
    ByteView first = next_({});
    if (first.size() < kVgmMinHeaderSize || first.size() < VgmHeaderExtent(first)) {
        head_.assign(first.begin(), first.end());
        inputEnded_ = first.empty();
        while (!inputEnded_ &&
               (head_.size() < kVgmMinHeaderSize || head_.size() < VgmHeaderExtent(head_))) {
            const ByteView more = next_({});
            if (more.empty()) {
                inputEnded_ = true;
                break;
            }
            head_.insert(head_.end(), more.begin(), more.end());
        }
        first = ByteView(head_);
    }
    viewBegin_ = in_ = first.data();
    viewEnd_ = first.data() + first.size();
    viewPos_ = 0;

    const VgmHeader header = ReadVgmHeader(first, where_);
    // Known before a refusal for the chips, so that --info can still tell them.
    info.header = header;
    info.headerRead = true;
    CheckVgmChips(header);
    // A head shorter than its extent is the whole file.
    if (inputEnded_ && fileSize_ == 0) fileSize_ = first.size();
    CheckVgmDataStart(header, fileSize_, where_);
    song.fmClockHz = header.fmClockHz;
    song.psgClockHz = header.psgClockHz;
    if (frameRateAsked_ != 0) {
        SetFrameRate(frameRateAsked_);
    } else {
        SetFrameRate(header.rate == kPalRate ? kPalFrameRate : kNtscFrameRate);
    }

    // Where the data ends: where the header says the file does, unless that can't be.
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

    if (header.tagStart != 0) {
        tagStart_ = tagEnd_ = header.tagStart;
        tagEnd_ += kGd3HeaderSize;
        tagDone_ = false;
        if (header.tagStart >= header.dataStart) tagMark_ = header.tagStart;
    }
    if (header.loopStart != 0) {
        if (header.loopStart < header.dataStart || header.loopStart >= dataEnd_) {
            info.loopNote = "the loop offset points to byte " + std::to_string(header.loopStart) +
                            where_ + ", outside the data";
        } else {
            loopAt_ = header.loopStart;
        }
    }
    phase_ = Phase::BeforeData;
}

// Frame bytes up to the frame of `sample`, as far as the room goes. True when all are out.
bool VgmSource::Walk::EmitFramesTo(std::uint8_t*& out, std::uint64_t sample)
{
    const std::uint64_t wanted = FrameOf(sample) - frames_;
    const std::uint64_t count =
        std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(bufEnd_ - out));
    std::memset(out, kCmdFrame, static_cast<std::size_t>(count));
    out += count;
    frames_ += count;
    nextBoundary_ = Boundary(frames_ + 1);
    return count == wanted;
}

DacStream* VgmSource::Walk::Earliest()
{
    DacStream* earliest = nullptr;
    for (const std::uint8_t id : active_) {
        DacStream& stream = streams_[id];
        if (earliest == nullptr || stream.nextTime < earliest->nextTime) earliest = &stream;
    }
    return earliest;
}

// Moves the time on to until_: the frame bytes and the streams' DAC writes on the way, in the
// order they happen. False when the room runs out first; the next call goes on from there.
bool VgmSource::Walk::CatchUp(std::uint8_t*& out)
{
    for (;;) {
        DacStream* const stream = active_.empty() ? nullptr : Earliest();
        if (stream != nullptr && stream->nextTime < until_) {
            // A frame that starts at or before the write comes first.
            if (stream->nextTime >= nextBoundary_) {
                if (!EmitFramesTo(out, stream->nextTime)) return false;
                continue;
            }
            if (bufEnd_ - out < 4) return false;
            now_ = stream->nextTime;
            StepStream(*stream, out);
            continue;
        }
        if (until_ >= nextBoundary_ && !EmitFramesTo(out, until_)) return false;
        now_ = until_;
        return true;
    }
}

void VgmSource::Walk::Stop(DacStream& stream)
{
    stream.playing = false;
    const auto id = static_cast<std::uint8_t>(&stream - streams_.data());
    active_.erase(std::remove(active_.begin(), active_.end(), id), active_.end());
}

void VgmSource::Walk::Retime(DacStream& stream)
{
    stream.anchor = now_;
    stream.steps = 0;
    stream.nextTime = stream.frequency == 0 ? kUnknown : now_;
}

// Writes beyond the sample rate would fall on the same sample; they are made one a sample.
static std::uint64_t StreamRate(const DacStream& stream)
{
    return std::min<std::uint64_t>(stream.frequency, kVgmSampleRate);
}

void VgmSource::Walk::StepStream(DacStream& stream, std::uint8_t*& out)
{
    if (stream.position >= bank_.size()) {
        ++info.dacPastBank;
        Stop(stream);
        return;
    }
    Put3(out, kCmdWritePort0, ym2612::kRegDacSample, bank_[stream.position]);
    // Backwards past the bank's start wraps to beyond its end, which ends the stream.
    stream.position = stream.reverse ? stream.position - stream.step : stream.position + stream.step;
    if (--stream.left == 0) {
        if (!stream.loop) {
            Stop(stream);
            return;
        }
        stream.position = stream.passFirst;
        stream.left = stream.passWrites;
    }
    ++stream.steps;
    stream.nextTime = stream.anchor + stream.steps * kVgmSampleRate / StreamRate(stream);
}

void VgmSource::Walk::Play(DacStream& stream, std::uint64_t first, std::uint64_t writes,
                           bool reverse, bool loop)
{
    const auto id = static_cast<std::uint8_t>(&stream - streams_.data());
    if (stream.playing) Stop(stream);
    if (!stream.toDac) {
        ++info.dacStreamsElsewhere;
        return;
    }
    if (!stream.fromBank || writes == 0 || !samples_) return;
    stream.reverse = reverse;
    stream.loop = loop;
    stream.passFirst = reverse ? first + (writes - 1) * stream.step : first;
    stream.passWrites = writes;
    stream.position = stream.passFirst;
    stream.left = writes;
    stream.playing = true;
    Retime(stream);
    active_.push_back(id);
}

void VgmSource::Walk::StreamCommand(const std::uint8_t* command)
{
    const std::uint8_t id = command[1];
    if (command[0] == kVgmStreamStop && id == kStreamAll) {
        for (DacStream& stream : streams_) stream.playing = false;
        active_.clear();
        return;
    }
    if (id == kStreamAll) return;
    DacStream& stream = streams_[id];
    switch (command[0]) {
    case kVgmStreamSetup:
        if (stream.playing) Stop(stream);
        // Bit 7 of the chip type picks the second chip.
        stream.toDac = command[2] == kStreamChipYm2612 && command[3] == 0 &&
                       command[4] == ym2612::kRegDacSample;
        break;
    case kVgmStreamData:
        stream.fromBank = command[2] == kBlockYm2612Pcm;
        stream.step = std::max<std::uint8_t>(command[3], 1);
        stream.stepBase = command[4];
        break;
    case kVgmStreamFrequency:
        stream.frequency = LittleEndian32(command + 2);
        if (stream.playing) Retime(stream);
        break;
    case kVgmStreamStart: {
        const std::uint32_t offset = LittleEndian32(command + 2);
        const std::uint8_t mode = command[6];
        const std::uint32_t length = LittleEndian32(command + 7);
        if (offset != kStartOffsetKeep) stream.position = std::uint64_t{offset} + stream.stepBase;
        const std::uint64_t first = stream.position;
        std::uint64_t writes = 0;
        switch (mode & kLengthModeBits) {
        case kLengthCommands: writes = length; break;
        case kLengthMilliseconds: writes = std::uint64_t{length} * stream.frequency / 1000; break;
        case kLengthToEnd:
            writes = first < bank_.size() ? (bank_.size() - first + stream.step - 1) / stream.step : 0;
            break;
        case kLengthPosition:
        default: return; // the place moved; a stream that plays goes on from there
        }
        Play(stream, first, writes, (mode & kStartReverse) != 0, (mode & kStartLoop) != 0);
        break;
    }
    case kVgmStreamStop:
        if (stream.playing) Stop(stream);
        break;
    case kVgmStreamStartBlock: {
        const std::uint16_t block = LittleEndian16(command + 2);
        const std::uint8_t flags = command[4];
        if (block >= blocks_.size()) {
            if (stream.playing) Stop(stream);
            if (!stream.toDac) ++info.dacStreamsElsewhere;
            return;
        }
        const auto [start, size] = blocks_[block];
        const std::uint64_t first = start + stream.stepBase;
        const std::uint64_t writes =
            size > stream.stepBase ? (size - stream.stepBase + stream.step - 1) / stream.step : 0;
        Play(stream, first, writes, (flags & kFastReverse) != 0, (flags & kFastLoop) != 0);
        break;
    }
    default: break;
    }
}

std::uint64_t VgmSource::Walk::NextMark() const
{
    std::uint64_t mark = kUnknown;
    if (loopAt_ != 0) mark = loopAt_;
    if (tagMark_ != 0) mark = std::min(mark, tagMark_);
    return mark;
}

// Walks whole commands from in_ until the bytes at hand, the room, a mark or the data's end
// stop it. The hot state lives in locals and goes back before anything else runs.
WalkStop VgmSource::Walk::WalkCommands(std::uint8_t*& outRef)
{
    const std::uint8_t* in = in_;
    const std::uint64_t position = PosOf(in);
    const std::uint64_t availablePos = std::min(PosOf(viewEnd_), dataEnd_);
    const std::uint64_t stopPos = std::min(availablePos, NextMark());
    const std::uint8_t* const available = in + (availablePos - position);
    const std::uint8_t* const stop = in + (stopPos > position ? stopPos - position : 0);
    std::uint8_t* out = outRef;
    std::uint8_t* const outLimit = outLimit_;
    std::uint64_t now = now_;
    std::uint64_t nextBoundary = nextBoundary_;
    std::uint64_t bankPos = bankPos_;
    // An empty bank reads as one zero byte, so that a step may always load from it.
    static constexpr std::uint8_t kNoBank = 0;
    const std::uint8_t* const bank = bank_.empty() ? &kNoBank : bank_.data();
    const std::uint64_t bankSize = bank_.size();
    std::uint64_t pastBank = 0;
    const bool streams = !active_.empty();
    const bool keepSamples = samples_;
    WalkStop why = WalkStop::Limit;

    const auto keep = [&] {
        in_ = in;
        outRef = out;
        now_ = now;
        until_ = now;
        nextBoundary_ = nextBoundary;
        bankPos_ = bankPos;
        info.dacPastBank += pastBank;
    };
    // The frame bytes up to `now`, which has reached the next frame; false when they don't
    // fit, for CatchUp to hand them over.
    const auto crossFrames = [&] {
        // Mostly one frame: no division for it.
        const std::uint64_t frames =
            whole_ != 0 && now - nextBoundary < whole_ ? 1 : FrameOf(now) - frames_;
        if (frames > static_cast<std::uint64_t>(bufEnd_ - out)) {
            keep();
            return false;
        }
        if (frames == 1) {
            *out = kCmdFrame;
        } else {
            std::memset(out, kCmdFrame, static_cast<std::size_t>(frames));
        }
        out += frames;
        frames_ += frames;
        nextBoundary = whole_ != 0 ? nextBoundary + frames * whole_ : Boundary(frames_ + 1);
        return true;
    };
    // Time moves on by `samples`; false when the walk must stop for CatchUp. While streams
    // play, CatchUp makes their writes on the way.
    const auto wait = [&](std::uint64_t samples) {
        if (streams) {
            keep();
            until_ = now + samples;
            return false;
        }
        now += samples;
        return now < nextBoundary || crossFrames();
    };

    // Commands that start before here have four bytes at hand, for a four-byte load.
    const std::uint8_t* const quick =
        std::min(stop, available - std::min<std::size_t>(static_cast<std::size_t>(available - in), 3));

    while (in < stop && out < outLimit) {
        std::uint8_t command = *in;
        if (IsDacWrite(command) && !keepSamples) {
            // Only their time counts: eight at a time where they fall in the frame.
            if constexpr (std::endian::native == std::endian::little) {
                while (stop - in >= 8) {
                    int run = 0;
                    const std::uint64_t waits = DacRunOfEight(in, run);
                    if (now + waits >= nextBoundary) break;
                    in += run;
                    bankPos += static_cast<unsigned>(run);
                    now += waits;
                    if (run < 8) break;
                }
            }
            while (in < stop && IsDacWrite(command = *in)) {
                ++in;
                ++bankPos;
                now += command & 0x0F;
                if (now >= nextBoundary) break;
            }
            if (now >= nextBoundary && !crossFrames()) return WalkStop::CatchUp;
            continue;
        }
        if (IsDacWrite(command) && !streams) {
            // A run of 0x8n, the body of most songs with drums. Eight commands are looked at
            // at once: the run's next up to eight, where they fall in the frame and the bank
            // holds their bytes, take one load of the commands, one of the bank and three
            // stores of their writes; a run that ends among them costs no more.
            if constexpr (std::endian::native == std::endian::little) {
                while (stop - in >= 8 && outLimit - out >= 24 && bankPos <= bankSize &&
                       bankSize - bankPos >= 8) {
                    int run = 0;
                    const std::uint64_t waits = DacRunOfEight(in, run);
                    if (now + waits >= nextBoundary) break;
                    std::uint64_t b;
                    std::memcpy(&b, bank + bankPos, 8);
                    // 01 2A b0 01 2A b1 01 2A | b2 01 2A b3 01 2A b4 01 | 2A b5 01 2A b6 01 2A b7:
                    // each word's bank bytes spread to their places by shifted copies, and
                    // stored on its own (built in an array, the words would go through the
                    // stack into one wide load that waits for them).
                    const std::uint64_t low = b & 0xFFFF;
                    const std::uint64_t mid = (b >> 16) & 0xFFFFFF;
                    const std::uint64_t high = b >> 40;
                    const std::uint64_t first =
                        0x2A01002A01002A01 | ((low << 16 | low << 32) & 0x0000FF0000FF0000);
                    const std::uint64_t second =
                        0x01002A01002A0100 | ((mid | mid << 16 | mid << 32) & 0x00FF0000FF0000FF);
                    const std::uint64_t third =
                        0x002A01002A01002A | ((high << 8 | high << 24 | high << 40) & 0xFF0000FF0000FF00);
                    std::memcpy(out, &first, 8);
                    std::memcpy(out + 8, &second, 8);
                    std::memcpy(out + 16, &third, 8);
                    out += 3 * run;
                    in += run;
                    bankPos += static_cast<unsigned>(run);
                    now += waits;
                    if (run < 8) break;
                }
                if (in == stop || !IsDacWrite(*in)) continue;
                command = *in;
            }
            // Near the end of the bytes at hand, the bank or the frame: one at a time.
            const std::size_t run = std::min<std::size_t>(
                static_cast<std::size_t>(stop - in),
                static_cast<std::size_t>(outLimit - out) / 3 + 1);
            const std::uint8_t* const runEnd = in + run;
            for (;;) {
                if (bankPos < bankSize) {
                    Put3(out, kCmdWritePort0, ym2612::kRegDacSample, bank[bankPos]);
                } else {
                    ++pastBank;
                }
                ++bankPos;
                now += command & 0x0F;
                ++in;
                if (now >= nextBoundary || in == runEnd) break;
                command = *in;
                if (!IsDacWrite(command)) break;
            }
            if (now >= nextBoundary && !crossFrames()) return WalkStop::CatchUp;
            continue;
        }
        if (IsOurWrite(command) && in < quick) {
            // A run of writes to our chips, each the log's command in place of the VGM's, with
            // no branch but the run's end. A write is as long in the log as in the file, so
            // one bound stands for the bytes at hand and the room.
            const std::uint8_t* const runEnd =
                std::min(quick, in + (outLimit - std::min(out, outLimit)));
            const bool dropSamples = !keepSamples;
            do {
                // 0x50, 0x52 and 0x53 less 0x51 are 3, 1 and 2 in their low two bits: the
                // log's 03, 01 and 02.
                static_assert(((kVgmPsg - 0x51) & 3) == kCmdPsgWrite &&
                              ((kVgmFmPort0 - 0x51) & 3) == kCmdWritePort0 &&
                              ((kVgmFmPort1 - 0x51) & 3) == kCmdWritePort1);
                std::uint32_t word;
                std::memcpy(&word, in, 4);
                const bool sample = dropSamples && (word & 0xFFFF) == kVgmSampleWrite;
                word = (word & 0xFFFFFF00) | ((command - 0x51u) & 3);
                std::memcpy(out, &word, 4);
                const std::size_t length = 3 - std::size_t{command == kVgmPsg};
                in += length;
                out += sample ? 0 : length;
            } while (in < runEnd && IsOurWrite(command = *in));
            continue;
        }
        const std::size_t length = kCommandLength[command];
        if (length == 0) {
            keep();
            throw VorlaneError(ErrorCode::VgmUnknownCommand,
                               "the VGM has an unknown command " + HexByte(command) + " at byte " +
                                   std::to_string(PosOf(in)) + where_);
        }
        if (static_cast<std::size_t>(available - in) < length) {
            why = WalkStop::Shortage;
            break;
        }
        switch (command) {
        case kVgmFmPort0:
        case kVgmFmPort1:
            if (keepSamples || command != kVgmFmPort0 || in[1] != ym2612::kRegDacSample) {
                Put3(out, static_cast<std::uint8_t>(command - kVgmFmPort0 + kCmdWritePort0),
                     in[1], in[2]);
            }
            in += 3;
            break;
        case kVgmPsg:
            out[0] = kCmdPsgWrite;
            out[1] = in[1];
            out += 2;
            in += 2;
            break;
        case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
        case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
            // While streams play, their writes come between: each wait goes through CatchUp.
            if (bankPos < bankSize) {
                Put3(out, kCmdWritePort0, ym2612::kRegDacSample, bank[bankPos]);
            } else {
                ++pastBank;
            }
            ++bankPos;
            ++in;
            if (!wait(command & 0x0F)) return WalkStop::CatchUp;
            break;
        case kVgmWait:
            in += 3;
            if (!wait(LittleEndian16(in - 2))) return WalkStop::CatchUp;
            break;
        case kVgmWaitNtsc:
            ++in;
            if (!wait(kSamplesNtscFrame)) return WalkStop::CatchUp;
            break;
        case kVgmWaitPal:
            ++in;
            if (!wait(kSamplesPalFrame)) return WalkStop::CatchUp;
            break;
        case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
        case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
            ++in;
            if (!wait(command - kVgmShortWait + 1u)) return WalkStop::CatchUp;
            break;
        case kVgmSeek:
            bankPos = LittleEndian32(in + 1);
            in += 5;
            break;
        case kVgmEnd:
            ++in;
            keep();
            return WalkStop::End;
        case kVgmDataBlock:
            keep();
            return WalkStop::Block;
        case kVgmStreamSetup:
        case kVgmStreamData:
        case kVgmStreamFrequency:
        case kVgmStreamStart:
        case kVgmStreamStop:
        case kVgmStreamStartBlock:
            keep();
            return WalkStop::Stream;
        default:
            ++info.skipped[command];
            in += length;
            break;
        }
    }
    keep();
    return why;
}

void VgmSource::Walk::BeginBlock(const std::uint8_t* command)
{
    const std::uint64_t position = PosOf(command);
    const std::uint8_t type = command[2];
    const std::uint64_t size = LittleEndian32(command + 3);
    const std::uint64_t end = position + kBlockHeaderSize + size;
    if (dataEnd_ != kUnknown && end > dataEnd_) {
        throw VorlaneError(ErrorCode::VgmBlockOutsideFile,
                           "the data block at byte " + std::to_string(position) + where_ +
                               " holds " + std::to_string(size) + " bytes, but the file ends " +
                               std::to_string(dataEnd_ - position) + " bytes after its start");
    }
    if (end > kMaxInputBytes) {
        throw VorlaneError(ErrorCode::VgmBlockOutsideFile,
                           "the data block at byte " + std::to_string(position) + where_ +
                               " holds " + std::to_string(size) +
                               " bytes, more than the largest file read");
    }
    in_ = command + kBlockHeaderSize;
    blockStart_ = position;
    blockSize_ = size;
    blockLeft_ = size;
    blockKept_ = type == kBlockYm2612Pcm && samples_;
    if (type == kBlockYm2612Pcm) {
        info.pcmBankBytes += size;
    } else {
        ++info.blocksSkipped;
    }
    if (blockKept_) {
        blocks_.emplace_back(bank_.size(), size);
        if (fileSize_ != 0) bank_.reserve(bank_.size() + size);
    }
}

// The data block's bytes at hand into the bank (or over them), then the next piece while more
// are due.
void VgmSource::Walk::TakeBlock()
{
    while (blockLeft_ > 0) {
        const std::uint64_t count =
            std::min<std::uint64_t>(blockLeft_, static_cast<std::uint64_t>(viewEnd_ - in_));
        if (blockKept_) bank_.insert(bank_.end(), in_, in_ + count);
        in_ += count;
        blockLeft_ -= count;
        if (blockLeft_ > 0 && !Pull()) {
            throw VorlaneError(ErrorCode::VgmBlockOutsideFile,
                               "the data block at byte " + std::to_string(blockStart_) + where_ +
                                   " holds " + std::to_string(blockSize_) +
                                   " bytes, but the file ends " +
                                   std::to_string(PosOf(in_) - blockStart_) +
                                   " bytes after its start");
        }
    }
}

// The walk has reached a mark (a command at or past it): the loop's frame, or the tag's start.
void VgmSource::Walk::PassMark()
{
    const std::uint64_t position = PosOf(in_);
    if (loopAt_ != 0 && position >= loopAt_) {
        song.loopFrame = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(frames_, std::numeric_limits<std::uint32_t>::max()));
        loopAt_ = 0;
    }
    if (tagMark_ != 0 && position >= tagMark_) {
        tagMark_ = 0;
        // Data without its end command stops where the tag begins; a tag offset that points
        // among the commands is no tag, and the walk goes on.
        if (position == tagStart_ && Ensure(4) && std::memcmp(in_, "Gd3 ", 4) == 0) {
            EndData(false);
        }
    }
}

void VgmSource::Walk::EndData(bool endCommand)
{
    info.endCommand = endCommand;
    info.dataEnd = PosOf(in_);
    if (loopAt_ != 0) {
        info.loopNote = "the loop offset points to byte " + std::to_string(loopAt_) + where_ +
                        ", past the end of the data";
        loopAt_ = 0;
    }
    tagMark_ = 0;
    if (!tagDone_ && tagStart_ >= info.header.dataStart && tagStart_ < PosOf(in_)) {
        info.tagNote = "the GD3 offset points to byte " + std::to_string(tagStart_) + where_ +
                       ", inside the data";
        tagDone_ = true;
    }
    phase_ = tagDone_ ? Phase::Done : Phase::Tag;
}

// Gathers the bytes of the tag among the `count` at `position`, which follow those seen before.
void VgmSource::Walk::Absorb(std::uint64_t position, const std::uint8_t* bytes, std::size_t count)
{
    while (!tagDone_) {
        const std::uint64_t want = tagStart_ + tagBytes_.size();
        const std::uint64_t from = std::max(position, want);
        const std::uint64_t to = std::min(position + count, tagEnd_);
        if (from != want || from >= to) return;
        tagBytes_.insert(tagBytes_.end(), bytes + (from - position), bytes + (to - position));
        if (!tagLengthKnown_ && tagBytes_.size() >= kGd3HeaderSize) {
            tagLengthKnown_ = true;
            const std::optional<std::uint32_t> length = Gd3DeclaredLength(tagBytes_);
            if (length && *length > kMaxTagBytes) {
                info.tagNote = "the GD3 tag declares " + std::to_string(*length) +
                               " bytes of text, too many to be read";
                tagDone_ = true;
                tagBytes_ = Bytes();
                return;
            }
            if (length) tagEnd_ += *length;
        }
        if (tagBytes_.size() == tagEnd_ - tagStart_) return;
    }
}

// Moves over the input to `position`, gathering the tag's bytes on the way. False when the
// input ends first.
bool VgmSource::Walk::SkipTo(std::uint64_t position)
{
    while (PosOf(in_) < position) {
        if (in_ == viewEnd_ && !Pull()) return false;
        const std::uint64_t at = PosOf(in_);
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(position - at, static_cast<std::uint64_t>(viewEnd_ - in_)));
        Absorb(at, in_, count);
        in_ += count;
    }
    return true;
}

void VgmSource::Walk::FinishTag()
{
    if (tagDone_ && tagBytes_.empty()) return;
    tagDone_ = true;
    Gd3Reading reading = ReadGd3Tag(tagBytes_);
    tagBytes_ = Bytes();
    if (!reading.problem.empty()) info.tagNote = reading.problem;
    if (!reading.tag) return;
    const Gd3Tag& tag = *reading.tag;
    const auto either = [](const std::string& english, const std::string& original) {
        return english.empty() ? original : english;
    };
    song.title = either(tag.trackEn(), tag.trackJp());
    song.game = either(tag.gameEn(), tag.gameJp());
    song.system = either(tag.systemEn(), tag.systemJp());
    song.author = either(tag.authorEn(), tag.authorJp());
    song.date = tag.date();
    song.dumper = tag.ripper();
    song.comment = tag.notes();
    info.tag = std::move(reading.tag);
}

// The tag after the data: skipped to, gathered, read.
void VgmSource::Walk::ReadTag()
{
    if (fileSize_ != 0 && tagStart_ >= fileSize_) {
        info.tagNote = "the GD3 offset points to byte " + std::to_string(tagStart_) + where_ +
                       ", past its end";
        tagDone_ = true;
    } else if (!SkipTo(tagStart_)) {
        info.tagNote = "the GD3 offset points to byte " + std::to_string(tagStart_) + where_ +
                       ", past its end";
        tagDone_ = true;
    } else {
        while (!tagDone_ && SkipTo(tagEnd_) && tagBytes_.size() < tagEnd_ - tagStart_) {
        }
    }
    FinishTag();
    phase_ = Phase::Done;
}

// One step of the walk over the data: whatever stands at in_.
void VgmSource::Walk::StepData(std::uint8_t*& out)
{
    if (blockLeft_ > 0) {
        TakeBlock();
        return;
    }
    // The end of the data first: a mark there has no command to stand at, whether the end was
    // known from the file's size or found by reading.
    const std::uint64_t position = PosOf(in_);
    if (position >= dataEnd_) {
        EndData(false);
        return;
    }
    if (in_ == viewEnd_) {
        if (!Pull()) {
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
        if (PosOf(viewEnd_) >= dataEnd_ || !Pull()) ThrowCut(*in_, PosOf(in_));
        return;
    case WalkStop::Block: BeginBlock(in_); return;
    case WalkStop::Stream:
        StreamCommand(in_);
        in_ += kCommandLength[*in_];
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
            // A tag before the data passes on the way and is read from what was gathered.
            if (!SkipTo(info.header.dataStart)) {
                throw VorlaneError(ErrorCode::VgmDataOutsideFile,
                                   "the VGM data offset points to byte " +
                                       std::to_string(info.header.dataStart) + where_ +
                                       ", past its end (" + std::to_string(PosOf(in_)) +
                                       " bytes)");
            }
            if (tagStart_ != 0 && tagStart_ < info.header.dataStart) FinishTag();
            phase_ = Phase::Data;
        } else if (phase_ == Phase::Data) {
            StepData(out);
        } else if (phase_ == Phase::Tag) {
            ReadTag();
        } else {
            // The rest of the file is read too, as a whole file would be: a read error or a
            // damaged packing after the song still fails the conversion.
            while (!inputEnded_ && !next_({}).empty()) {
            }
            inputEnded_ = true;
            break;
        }
    }
    info.samples = now_;
    info.frames = frames_;
    return ByteView(begin, static_cast<std::size_t>(out - begin));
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

void VgmSource::Walk::DrainAfter(const VorlaneError& error)
{
    // Read whole, the file would have shown a fault of its own (a read error, a damaged
    // packing) before any in its commands; so it does here. An error of the input itself
    // needs no more reading.
    const int number = error.number();
    if (inputEnded_ || number < static_cast<int>(ErrorCode::VgmHeaderCutShort) ||
        number > static_cast<int>(ErrorCode::VgmUnknownCommand)) {
        return;
    }
    inputEnded_ = true;
    while (!next_({}).empty()) {
    }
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

std::vector<VgmSkipped> SkippedByChip(const VgmInfo& info)
{
    std::vector<VgmSkipped> chips;
    for (std::size_t command = 0; command < info.skipped.size(); ++command) {
        const std::uint64_t count = info.skipped[command];
        if (count == 0) continue;
        const std::string chip = ChipOfCommand(static_cast<std::uint8_t>(command));
        const auto same = std::find_if(chips.begin(), chips.end(),
                                       [&chip](const VgmSkipped& seen) { return seen.chip == chip; });
        if (same != chips.end()) {
            same->commands += count;
        } else {
            chips.push_back({chip, count});
        }
    }
    return chips;
}

} // namespace vorlane
