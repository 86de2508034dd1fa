// The walk over a VGM's commands, the hot loop of a VGM conversion: runs of DAC writes (0x8n)
// with their samples dropped or copied out of the bank, runs of writes to our chips remapped to
// the log's commands, then each other command on its own. The hot state lives in one HotWalk of
// locals that the steps share, inlined, and goes back to the walk before anything else runs.

#include "formats/vgm/VgmCommands.h"
#include "formats/vgm/VgmOutput.h"
#include "formats/vgm/VgmWalk.h"
#include "stream/ByteReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorlane {

using namespace vgm;

namespace vgm {

struct HotWalk {
    const std::uint8_t* in;
    const std::uint8_t* stop;      // the walk stops here: the bytes at hand, the data or a mark
    const std::uint8_t* available; // the bytes at hand within the data
    std::uint8_t* out;
    std::uint8_t* outLimit;
    std::uint64_t now;
    std::uint64_t nextBoundary;
    std::uint64_t waitOn;          // samples to wait on in CatchUp after a stop
    std::uint64_t bankPos;
    const std::uint8_t* bank;      // the bank's front, in memory
    std::uint64_t bankSize;
    std::uint64_t pastBank;        // DAC writes asked for beyond the bank
    bool streams;                  // DAC streams play
    bool keepSamples;
};

} // namespace vgm

HotWalk VgmSource::Walk::StartHot(std::uint8_t* out)
{
    const std::uint8_t* const in = input_.in;
    const std::uint64_t position = input_.PosOf(in);
    const std::uint64_t availablePos = std::min(input_.PosOf(input_.end), dataEnd_);
    const std::uint64_t stopPos = std::min(availablePos, NextMark());
    // An empty bank reads as one zero byte, so that a step may always load from it.
    static constexpr std::uint8_t kNoBank = 0;
    return {.in = in,
            .stop = in + (stopPos > position ? stopPos - position : 0),
            .available = in + (availablePos - position),
            .out = out,
            .outLimit = outLimit_,
            .now = now_,
            .nextBoundary = clock_.nextBoundary,
            .waitOn = 0,
            .bankPos = bankPos_,
            .bank = bank_.frontSize() == 0 ? &kNoBank : bank_.front(),
            .bankSize = bank_.frontSize(),
            .pastBank = 0,
            .streams = streams_.playing(),
            .keepSamples = samples_};
}

[[gnu::always_inline]] inline void VgmSource::Walk::Keep(const HotWalk& hot, std::uint8_t*& out)
{
    input_.in = hot.in;
    out = hot.out;
    now_ = hot.now;
    until_ = hot.now + hot.waitOn;
    clock_.nextBoundary = hot.nextBoundary;
    bankPos_ = hot.bankPos;
    info.dacPastBank += hot.pastBank;
}

// The frame bytes up to `now`, which has reached the next frame; false when they don't fit, for
// CatchUp to hand them over.
[[gnu::always_inline]] inline bool VgmSource::Walk::CrossFrames(HotWalk& hot)
{
    // Mostly one frame: no division for it.
    const std::uint64_t whole = clock_.whole();
    const std::uint64_t frames = whole != 0 && hot.now - hot.nextBoundary < whole
                                     ? 1
                                     : clock_.FrameOf(hot.now) - clock_.frames;
    if (frames > static_cast<std::uint64_t>(bufEnd_ - hot.out)) return false;
    if (frames == 1) {
        *hot.out = kCmdFrame;
    } else {
        std::memset(hot.out, kCmdFrame, static_cast<std::size_t>(frames));
    }
    hot.out += frames;
    clock_.frames += frames;
    hot.nextBoundary = whole != 0 ? hot.nextBoundary + frames * whole : clock_.Boundary(clock_.frames + 1);
    return true;
}

// A bank byte past the front, or -1 past the bank's end. Rare: only banks larger than the front
// have such bytes.
[[gnu::noinline]] int VgmSource::Walk::SampleBeyondFront(std::uint64_t position)
{
    return position < bank_.size() ? bank_.At(position) : -1;
}

// The sample write of the bank's byte at the 0x8n commands' place, which moves on; none past
// the bank's end.
[[gnu::always_inline]] inline void VgmSource::Walk::WriteBankByte(HotWalk& hot)
{
    if (hot.bankPos < hot.bankSize) {
        PutSample(hot.out, hot.bank[hot.bankPos]);
    } else if (const int sample = SampleBeyondFront(hot.bankPos); sample >= 0) {
        PutSample(hot.out, static_cast<std::uint8_t>(sample));
    } else {
        ++hot.pastBank;
    }
    ++hot.bankPos;
}

// A run of 0x8n whose samples are dropped: only their time counts, eight at a time where they
// fall in the frame. False when the frames crossed don't fit.
[[gnu::always_inline]] inline bool VgmSource::Walk::SkipDacRun(HotWalk& hot)
{
    if constexpr (std::endian::native == std::endian::little) {
        while (hot.stop - hot.in >= 8) {
            int run = 0;
            const std::uint64_t waits = DacRunOfEight(hot.in, run);
            if (hot.now + waits >= hot.nextBoundary) break;
            hot.in += run;
            hot.bankPos += static_cast<unsigned>(run);
            hot.now += waits;
            if (run < 8) break;
        }
    }
    std::uint8_t command = 0;
    while (hot.in < hot.stop && IsDacWrite(command = *hot.in)) {
        ++hot.in;
        ++hot.bankPos;
        hot.now += command & 0x0F;
        if (hot.now >= hot.nextBoundary) break;
    }
    return hot.now < hot.nextBoundary || CrossFrames(hot);
}

// A run of 0x8n with their samples, the body of most songs with drums. Eight commands are looked
// at at once: the run's next up to eight, where they fall in the frame and the bank's front holds
// their bytes, take one load of the commands, one of the bank and three stores of their writes;
// a run that ends among them costs no more. False when the frames crossed don't fit.
[[gnu::always_inline]] inline bool VgmSource::Walk::CopyDacRun(HotWalk& hot)
{
    if constexpr (std::endian::native == std::endian::little) {
        while (hot.stop - hot.in >= 8 && hot.outLimit - hot.out >= 24 &&
               hot.bankPos <= hot.bankSize && hot.bankSize - hot.bankPos >= 8) {
            int run = 0;
            const std::uint64_t waits = DacRunOfEight(hot.in, run);
            if (hot.now + waits >= hot.nextBoundary) break;
            PutEightSamples(hot.out, hot.bank + hot.bankPos);
            hot.out += 3 * run;
            hot.in += run;
            hot.bankPos += static_cast<unsigned>(run);
            hot.now += waits;
            if (run < 8) break;
        }
        if (hot.in == hot.stop || !IsDacWrite(*hot.in)) return true;
    }
    // Near the end of the bytes at hand, the bank's front or the frame: one at a time.
    const std::size_t run =
        std::min<std::size_t>(static_cast<std::size_t>(hot.stop - hot.in),
                              static_cast<std::size_t>(hot.outLimit - hot.out) / 3 + 1);
    const std::uint8_t* const runEnd = hot.in + run;
    std::uint8_t command = *hot.in;
    for (;;) {
        WriteBankByte(hot);
        hot.now += command & 0x0F;
        ++hot.in;
        if (hot.now >= hot.nextBoundary || hot.in == runEnd) break;
        command = *hot.in;
        if (!IsDacWrite(command)) break;
    }
    return hot.now < hot.nextBoundary || CrossFrames(hot);
}

// A command of no run, `length` bytes of it at hand: waits, seeks and the commands skipped go
// on (Limit); a data block, a stream command and the end stop the walk, and so does a wait
// that needs CatchUp.
[[gnu::always_inline]] inline WalkStop VgmSource::Walk::OtherCommand(HotWalk& hot,
                                                                     std::uint8_t command,
                                                                     std::size_t length)
{
    // Time moves on by `samples`; while streams play, CatchUp makes their writes on the way.
    const auto wait = [this, &hot](std::uint64_t samples) {
        if (hot.streams) {
            hot.waitOn = samples;
            return WalkStop::CatchUp;
        }
        hot.now += samples;
        return hot.now < hot.nextBoundary || CrossFrames(hot) ? WalkStop::Limit : WalkStop::CatchUp;
    };
    switch (command) {
    case kFmPort0:
    case kFmPort1:
        if (hot.keepSamples || command != kFmPort0 || hot.in[1] != ym2612::kRegDacSample) {
            Put3(hot.out, static_cast<std::uint8_t>(command - kFmPort0 + kCmdWritePort0), hot.in[1],
                 hot.in[2]);
        }
        hot.in += 3;
        return WalkStop::Limit;
    case kPsg:
        hot.out[0] = kCmdPsgWrite;
        hot.out[1] = hot.in[1];
        hot.out += 2;
        hot.in += 2;
        return WalkStop::Limit;
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F:
        // While streams play, their writes come between: each wait goes through CatchUp.
        WriteBankByte(hot);
        ++hot.in;
        return wait(command & 0x0F);
    case kWait:
        hot.in += 3;
        return wait(LittleEndian16(hot.in - 2));
    case kWaitNtsc: ++hot.in; return wait(kSamplesNtscFrame);
    case kWaitPal: ++hot.in; return wait(kSamplesPalFrame);
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
        ++hot.in;
        return wait(command - kShortWait + 1u);
    case kSeek:
        hot.bankPos = LittleEndian32(hot.in + 1);
        hot.in += 5;
        return WalkStop::Limit;
    case kEnd: ++hot.in; return WalkStop::End;
    case kDataBlock: return WalkStop::Block;
    case kStreamSetup:
    case kStreamData:
    case kStreamFrequency:
    case kStreamStart:
    case kStreamStop:
    case kStreamStartBlock: return WalkStop::Stream;
    default:
        ++info.skipped[command];
        hot.in += length;
        return WalkStop::Limit;
    }
}

// Walks whole commands from the input until the bytes at hand, the room, a mark or the data's
// end stop it.
WalkStop VgmSource::Walk::WalkCommands(std::uint8_t*& outRef)
{
    HotWalk hot = StartHot(outRef);
    // Commands that start before here have four bytes at hand, for a four-byte load.
    const std::uint8_t* const quick = std::min(
        hot.stop,
        hot.available - std::min<std::size_t>(static_cast<std::size_t>(hot.available - hot.in), 3));

    while (hot.in < hot.stop && hot.out < hot.outLimit) {
        std::uint8_t command = *hot.in;
        if (IsDacWrite(command) && !hot.keepSamples) {
            if (SkipDacRun(hot)) continue;
            Keep(hot, outRef);
            return WalkStop::CatchUp;
        }
        if (IsDacWrite(command) && !hot.streams) {
            if (CopyDacRun(hot)) continue;
            Keep(hot, outRef);
            return WalkStop::CatchUp;
        }
        if (IsOurWrite(command) && hot.in < quick) {
            // A run of writes to our chips, with no branch but the run's end. A write is as
            // long in the log as in the file, so one bound stands for the bytes at hand and
            // the room.
            const std::uint8_t* const runEnd =
                std::min(quick, hot.in + (hot.outLimit - std::min(hot.out, hot.outLimit)));
            const bool dropSamples = !hot.keepSamples;
            do {
                hot.in += RemapOurWrite(hot.in, hot.out, dropSamples);
            } while (hot.in < runEnd && IsOurWrite(command = *hot.in));
            continue;
        }
        const std::size_t length = kCommandLength[command];
        if (length == 0) {
            Keep(hot, outRef);
            ThrowUnknown(command, input_.PosOf(hot.in));
        }
        if (static_cast<std::size_t>(hot.available - hot.in) < length) {
            Keep(hot, outRef);
            return WalkStop::Shortage;
        }
        const WalkStop why = OtherCommand(hot, command, length);
        if (why != WalkStop::Limit) {
            Keep(hot, outRef);
            return why;
        }
    }
    Keep(hot, outRef);
    return WalkStop::Limit;
}

} // namespace vorlane
