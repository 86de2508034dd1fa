#include "plain/Translate.h"

#include "chips/Ym2612.h"
#include "plain/Notes.h"
#include "vorlane/Error.h"
#include "stream/LogCommands.h"
#include "vorlane/MidiFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>


namespace vorlane {

enum class Action : std::uint8_t {
    Frame,
    Psg,
    Ignored,
    KeyOnOff,
    FreqHigh,
    FreqLow,
    Algorithm,
    Stereo,
};

// Up to eight bytes of one event, placed in one machine word in memory order, so that writing
// them is a single store rather than one per byte.
struct EventBody {
    std::uint64_t word;
    std::size_t length;
};

namespace {

// What a command does, taken from its first two bytes: for a write, what the register does.
struct CommandRole {
    Action action = Action::Ignored;
    std::uint8_t channel = 0; // the channel index, for the per-channel register groups
};


constexpr std::uint8_t kRegDac = ym2612::kRegDacSample;
using ym2612::kRegFreqHigh;
using ym2612::kRegFreqLow;
using ym2612::kRegKeyOnOff;
// A key-on keys all four operators: the key register's value has its top four bits set.
constexpr std::uint8_t kKeyOnMask = ym2612::kKeyOperatorBits;

// MIDI values of the events written; the status kinds are in MidiFile.h.
constexpr std::uint8_t kNoteOnVelocity = 0x7F;
constexpr std::uint8_t kNoteOffVelocity = 0x00;
constexpr std::uint8_t kPanCentre = 0x3F;
constexpr std::uint8_t kPanLeft = 0x1F;
constexpr std::uint8_t kPanRight = 0x5F;

// Commands 0x00-0x03 by their second byte; every higher command is unknown and carries no
// operand.
constexpr std::size_t kKnownCommands = 4;
using CommandRoles = std::array<CommandRole, kKnownCommands * 256>;

// What the walk does with a write to a register of the chip's table: the registers that convert
// to events, and the rest, which are skipped.
constexpr CommandRole WriteRoleOf(const ym2612::RegisterRole& reg)
{
    using ym2612::Role;
    switch (reg.role) {
    case Role::KeyOnOff: return {Action::KeyOnOff, 0}; // its channel comes with its data
    case Role::FreqHigh: return {Action::FreqHigh, reg.channel};
    case Role::FreqLow: return {Action::FreqLow, reg.channel};
    case Role::FeedbackAlgorithm: return {Action::Algorithm, reg.channel};
    case Role::Stereo: return {Action::Stereo, reg.channel};
    default: return {Action::Ignored, 0};
    }
}

constexpr CommandRoles MakeCommandRoles()
{
    CommandRoles roles{};
    for (std::size_t second = 0; second < 256; ++second) {
        roles[kCmdFrame * 256 + second] = {Action::Frame, 0};
        roles[kCmdPsgWrite * 256 + second] = {Action::Psg, 0};
        for (std::uint8_t port = 0; port < 2; ++port) {
            roles[(kCmdWritePort0 + port) * 256 + second] = WriteRoleOf(ym2612::kRegisterRoles[port][second]);
        }
    }
    return roles;
}

// One lookup per command, on its first two bytes, tells what it does and to which channel.
constexpr CommandRoles kCommandRoles = MakeCommandRoles();

constexpr std::array<bool, 256> MakeIgnoredRegisters()
{
    std::array<bool, 256> ignored{};
    for (std::size_t reg = 0; reg < ignored.size(); ++reg) {
        ignored[reg] = kCommandRoles[kCmdWritePort0 * 256 + reg].action == Action::Ignored;
    }
    return ignored;
}

constexpr std::array<bool, 256> kIgnoredRegisters = MakeIgnoredRegisters();

// An event body goes into the track as one machine word; only its length counts.
constexpr std::size_t kEventBlock = sizeof(std::uint64_t);
constexpr std::size_t kEventRoom = kMaxDeltaBytes + kEventBlock;
// The walk makes room for events a block of commands at a time, for the most the block can
// write: every command that writes an event is three bytes long, and its event takes at most
// kEventBlock bytes with a one-byte delta-time (a longer one makes its own room).
constexpr std::size_t kBlock = 3 * 1024;
constexpr std::size_t kBlockRoom = (kBlock / 3 + 1) * kEventBlock;
constexpr std::size_t kFirstTrackRoom = 2 * kBlockRoom;

// The shift that puts a byte at `place` (0-7) of a word in memory order.
constexpr unsigned ShiftOf(std::size_t place)
{
    return static_cast<unsigned>(
        8 * (std::endian::native == std::endian::little ? place : kEventBlock - 1 - place));
}

// An event's bytes at places 1 on, place 0 left for a one-byte delta-time. Each byte has a
// fixed place, so the word is a few shifts of constants.
constexpr EventBody Body(std::initializer_list<std::uint8_t> bytes)
{
    std::uint64_t word = 0;
    std::size_t place = 1;
    for (const std::uint8_t byte : bytes) word |= std::uint64_t{byte} << ShiftOf(place++);
    return {word, bytes.size()};
}

// `first` followed by `second`: a Note Off and the Note On that sounds with it.
constexpr EventBody Joined(EventBody first, EventBody second)
{
    const auto shift = static_cast<unsigned>(8 * first.length);
    const std::uint64_t moved =
        std::endian::native == std::endian::little ? second.word << shift : second.word >> shift;
    return {first.word | moved, first.length + second.length};
}

// The body's bytes from place 0 on, for a delta-time longer than one byte.
constexpr std::uint64_t WithoutDeltaPlace(std::uint64_t word)
{
    return std::endian::native == std::endian::little ? word >> 8 : word << 8;
}

// The first two bytes at `at` as one number, the first the high byte.
std::size_t FirstTwo(const std::uint8_t* at)
{
    std::uint16_t pair;
    std::memcpy(&pair, at, sizeof pair);
    if constexpr (std::endian::native == std::endian::little) pair = std::rotl(pair, 8);
    return pair;
}

std::uint64_t Load64(const std::uint8_t* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The end of the group of PSG writes that starts at `at`, up to four told at once without a
// branch each: the sound chip's writes come a few together (a tone takes a latch and a data
// byte), and how many is hard to foresee.
const std::uint8_t* SkipPsgWrites(const std::uint8_t* at, const std::uint8_t* end)
{
    if (end - at < 8) return at + 2;
    std::uint64_t word = Load64(at);
    if constexpr (std::endian::native != std::endian::little) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) swapped = swapped << 8 | (word >> (8 * i) & 0xFF);
        word = swapped;
    }
    // In little-endian order, bytes 0, 2, 4 and 6 are the command bytes: zero where they are
    // PSG writes. The zero lanes at the start count the writes; all four give 64 zero bits.
    const std::uint64_t differing = (word ^ 0x0003000300030003) & 0x00FF00FF00FF00FF;
    return at + 2 * (std::countr_zero(differing) / 16);
}

// The end of the run of frame bytes that starts at `from`, looked at eight at a time: long
// silences are runs of thousands.
const std::uint8_t* SkipFrames(const std::uint8_t* from, const std::uint8_t* end)
{
    const std::uint8_t* at = from;
    while (end - at >= 8) {
        const std::uint64_t word = Load64(at);
        if (word != 0) {
            // The first non-zero byte in memory order ends the run.
            const int zeroBits = std::endian::native == std::endian::little ? std::countr_zero(word)
                                                                              : std::countl_zero(word);
            return at + zeroBits / 8;
        }
        at += 8;
        // A silence: sixteen bytes a step while nothing else comes.
        while (end - at >= 16 && (Load64(at) | Load64(at + 8)) == 0) at += 16;
    }
    while (at < end && *at == kCmdFrame) ++at;
    return at;
}

// Whether the three bytes at `at` are a write, on either port, to a register that converts to
// nothing.
bool IsIgnoredWrite(const std::uint8_t* at)
{
    const bool write = static_cast<std::uint8_t>(at[0] - kCmdWritePort0) < 2;
    return write & kIgnoredRegisters[at[1]];
}

// The end of the burst of port-0 writes to the DAC register (0x2A) that starts at `at`: captured
// logs are mostly these sample bursts. A short one is left to the loop over ignored writes.
const std::uint8_t* SkipSampleBurst(const std::uint8_t* at, const std::uint8_t* end)
{
    // A run of other ignored writes is told by its first register without the compares.
    if (end - at < 16 || at[1] != kRegDac) return at;
    return SkipDacSamples(at, end);
}

// The end of the run of whole writes to registers that convert to nothing that starts at `at`:
// these are most of any log. A write cut short at the end is left to the caller.
const std::uint8_t* SkipIgnoredWrites(const std::uint8_t* at, const std::uint8_t* end)
{
    at = SkipSampleBurst(at, end);
    // Two writes a step, tested together: one branch for six bytes (as unsigned, since clang
    // warns about & on two bools).
    while (end - at >= 6 && (static_cast<unsigned>(IsIgnoredWrite(at)) &
                             static_cast<unsigned>(IsIgnoredWrite(at + 3))) != 0) {
        at += 6;
    }
    while (end - at >= 3 && IsIgnoredWrite(at)) at += 3;
    return at;
}

} // namespace

// Events go straight into the track through a cursor: the track is grown ahead of the events
// (without zeroing, see Bytes) and cut back to what was written at the end, also when a failure
// ends the walk. Each event is built in a register first (EventBody), so writing it is a single
// store rather than byte-by-byte appends.
CommandTranslator::CommandTranslator(ChannelTable& channels, std::uint8_t& currentChannel,
                                     Bytes& track, StreamPlace place, std::uint64_t expectedSize)
    : channels_(channels), currentChannel_(currentChannel), track_(track), place_(place),
      expectedSize_(expectedSize), start_(track.size()), written_(track.size())
{
}

CommandTranslator::~CommandTranslator()
{
    track_.resize(written_);
}

void CommandTranslator::ThrowGapTooLong(std::size_t position) const
{
    vorlane::ThrowGapTooLong(pendingFrames_, " before the write at byte " +
                                                 std::to_string(place_.base + position) +
                                                 place_.where);
}

// More room for events, at least `room` bytes: twice as much, or what the rest of the stream will
// need if its events come as densely as so far (a capture's track is a small part of its log, a
// log of notes alone about as long as it), so that the track is seldom copied. `position` counts
// from the stream's start.
[[gnu::noinline]] void CommandTranslator::Grow(std::size_t position, std::size_t room)
{
    const double density = static_cast<double>(dropped_ + (written_ - start_)) /
                           static_cast<double>(std::max<std::size_t>(position, 1));
    const auto expected =
        start_ + static_cast<std::size_t>(density * static_cast<double>(expectedSize_) * 1.125);
    track_.resize(std::max({track_.size() * 2, expected, written_ + room, kFirstTrackRoom}));
}

[[gnu::always_inline]] inline void CommandTranslator::Keep(const WalkState& state)
{
    written_ = static_cast<std::size_t>(state.out - track_.data());
    pendingFrames_ = state.pending;
    currentChannel_ = state.current;
}

std::size_t CommandTranslator::PositionOf(const WalkState& state, const std::uint8_t* at)
{
    return state.originPosition + static_cast<std::size_t>(at - state.origin);
}

// Appends an event: its delta-time (the frames pending), then its body; restarts the frame
// count. `at` is the command's place. The walk has made room for it (see Walk), so it is mostly
// one store; a long delta-time or a gap too long takes the slow way.
[[gnu::always_inline]] inline void CommandTranslator::Append(WalkState& state, EventBody body,
                                                              const std::uint8_t* at)
{
    if (state.pending < 0x80) [[likely]] {
        const std::uint64_t word = body.word | state.pending << ShiftOf(0);
        std::memcpy(state.out, &word, kEventBlock);
        state.out += 1 + body.length;
    } else {
        Keep(state);
        AppendSlowly(body.word, body.length, PositionOf(state, at));
        state.out = track_.data() + written_;
        state.roomEnd = track_.data() + track_.size();
    }
    state.pending = 0;
}

// Append with a delta-time of more than one byte; works on the members. It leaves the room the
// rest of a block may need.
[[gnu::noinline]] void CommandTranslator::AppendSlowly(std::uint64_t body, std::size_t length,
                                                       std::size_t position)
{
    if (pendingFrames_ > kMaxDeltaTime) ThrowGapTooLong(position);
    if (track_.size() - written_ < kEventRoom + kBlockRoom) Grow(position, kEventRoom + kBlockRoom);
    std::uint8_t* out = track_.data() + written_;
    out = PutVariableLength(out, static_cast<std::uint32_t>(pendingFrames_));
    const std::uint64_t bytes = WithoutDeltaPlace(body);
    std::memcpy(out, &bytes, kEventBlock);
    written_ = static_cast<std::size_t>(out + length - track_.data());
    pendingFrames_ = 0;
}

// A write to a register that converts (never an ignored one), at `at`; `channel` is the index the
// register table gives its group. Works on the walk's locals (see Walk).
template <Action kAction>
[[gnu::always_inline]] inline void CommandTranslator::Convert(std::uint8_t channel,
                                                               std::uint8_t value,
                                                               WalkState& state,
                                                               const std::uint8_t* at)
{
    // A key on/off names its channel in its data; the register table holds only indexes 0-7,
    // and the mask lets the compiler see that too.
    const std::uint8_t index = ym2612::KeyChannel(kAction == Action::KeyOnOff ? value : channel);
    state.current = index;
    ChannelState& record = state.channels[index];
    if constexpr (kAction == Action::FreqHigh) {
        record.Freq.FreqHigh = value;
    } else if constexpr (kAction == Action::FreqLow) {
        record.Freq.FreqLow = value;
    } else if constexpr (kAction == Action::KeyOnOff) {
        const std::uint8_t released = record.Note;
        const EventBody off = Body({static_cast<std::uint8_t>(kNoteOff | index), released,
                                    kNoteOffVelocity});
        if (value >= kKeyOnMask) {
            const std::uint8_t note = KeyOnNote(record.Freq, released);
            record.Note = note;
            // The Note On's delta-time is 0: it sounds with the release.
            Append(state,
                   Joined(off, Body({0x00, static_cast<std::uint8_t>(kNoteOn | index), note,
                                     kNoteOnVelocity})),
                   at);
        } else {
            Append(state, off, at);
        }
    } else if constexpr (kAction == Action::Algorithm) {
        record.Program = 0; // every algorithm maps to the first program
        const auto status = static_cast<std::uint8_t>(kProgramChange | index);
        Append(state, Body({status, record.Program}), at);
    } else if constexpr (kAction == Action::Stereo) {
        const bool left = ym2612::LeftOn(value);
        const bool right = ym2612::RightOn(value);
        // With both outputs off there is no pan to send; the frames carry on to the next event.
        if (!left && !right) return;
        const std::uint8_t pan = left && right ? kPanCentre : left ? kPanLeft : kPanRight;
        const auto status = static_cast<std::uint8_t>(kControlChange | index);
        Append(state, Body({status, kPanController, pan}), at);
    }
}

// Walks the command at `at` and the run of ignored writes or frames it begins, up to `end`;
// returns where the walk goes on. The command must be whole, and the two bytes after its first
// readable. Works on the walk's locals.
[[gnu::always_inline]] inline const std::uint8_t* CommandTranslator::Step(const std::uint8_t* at,
                                                                           const std::uint8_t* end,
                                                                           WalkState& state)
{
    const auto frames = [&] {
        const std::uint8_t* const next = SkipFrames(at, end);
        state.pending += static_cast<std::size_t>(next - at);
        return next;
    };
    const std::size_t firstTwo = FirstTwo(at);
    if (firstTwo == kCmdWritePort0 * 256 + kRegDac) return SkipIgnoredWrites(at, end);
    if (*at == kCmdFrame) return frames();
    if (firstTwo >= kCommandRoles.size()) { // unknown commands carry no operand
        ++skipped_;
        return at + 1;
    }
    const CommandRole role = kCommandRoles[firstTwo];
    const std::uint8_t value = at[2];
    // Every action has a case, which the mask lets the compiler see: no range check.
    switch (static_cast<Action>(static_cast<unsigned>(role.action) & 7u)) {
    case Action::Frame: return frames();
    case Action::Psg: return SkipPsgWrites(at, end);
    case Action::Ignored:
        // Where one write converts to nothing, usually many more follow.
        return SkipIgnoredWrites(at + 3, end);
    case Action::KeyOnOff: Convert<Action::KeyOnOff>(role.channel, value, state, at); break;
    case Action::FreqHigh:
        Convert<Action::FreqHigh>(role.channel, value, state, at);
        // The chip holds the high byte until the low one is written, so drivers follow a
        // write to 0xA4-0xA6 with one to the same channel's 0xA0-0xA2: both go in one step.
        if (end - at >= 6 && FirstTwo(at + 3) == firstTwo - (kRegFreqHigh - kRegFreqLow)) {
            Convert<Action::FreqLow>(role.channel, at[5], state, at + 3);
            // And a key-on after the new frequency, often.
            if (end - at >= 9 && FirstTwo(at + 6) == kCmdWritePort0 * 256 + kRegKeyOnOff) {
                Convert<Action::KeyOnOff>(0, at[8], state, at + 6);
                return at + 9;
            }
            return at + 6;
        }
        break;
    case Action::FreqLow: Convert<Action::FreqLow>(role.channel, value, state, at); break;
    case Action::Algorithm: Convert<Action::Algorithm>(role.channel, value, state, at); break;
    case Action::Stereo: Convert<Action::Stereo>(role.channel, value, state, at); break;
    }
    return at + 3;
}

// Walks one piece. A command the piece cuts short ends the walk of a middle piece, its bytes left
// for the next one; in the last piece it ends the log. Positions in messages and for the track's
// growth count from the stream's start.
//
// The walk keeps the track cursor, the frame count and the current channel in locals and puts
// them back (Keep) before anything that can throw and at the end: event bytes are stored through
// a byte pointer, which may alias any member, so members would be reloaded after every event.
// Room for events is made a block of commands at a time, for the most the block can write, so
// that storing an event needs no check.
//
// Aligned to a cache line: where the link happened to put the walk made the loop over silences
// up to half as slow again.
[[gnu::aligned(64)]] std::size_t CommandTranslator::Walk(ByteView chunk, bool last)
{
    const std::uint8_t* const data = chunk.data();
    const std::size_t size = chunk.size();
    const std::uint8_t* const end = data + size;
    WalkState state{track_.data() + written_, track_.data() + track_.size(), pendingFrames_,
                    channels_.data(), currentChannel_, data, consumed_};

    // All but the last three bytes: every command starting there is whole, and the bytes after
    // it are there to read, so the walk never looks at the end.
    constexpr std::size_t kTail = 3;
    const std::uint8_t* const wholeEnd = size > kTail ? end - kTail : data;
    const std::uint8_t* at = data;
    while (at < wholeEnd) {
        if (static_cast<std::size_t>(state.roomEnd - state.out) < kBlockRoom) {
            Keep(state);
            Grow(PositionOf(state, at), kBlockRoom);
            state.out = track_.data() + written_;
            state.roomEnd = track_.data() + track_.size();
        }
        const std::uint8_t* const blockEnd =
            static_cast<std::size_t>(wholeEnd - at) > kBlock ? at + kBlock : wholeEnd;
        while (at < blockEnd) at = Step(at, end, state);
    }
    // The last few bytes, one command at a time, each checked against the end, then walked from a
    // copy with room behind it.
    while (at < end) {
        const std::uint8_t command = *at;
        const std::ptrdiff_t operands = command == kCmdWritePort0 || command == kCmdWritePort1 ? 2
                                        : command == kCmdPsgWrite                             ? 1
                                                                                              : 0;
        if (end - at <= operands) {
            if (last) {
                Keep(state);
                ThrowLogCutShort(command, PositionOf(state, at), place_);
            }
            break;
        }
        if (static_cast<std::size_t>(state.roomEnd - state.out) < kEventRoom) {
            Keep(state);
            Grow(PositionOf(state, at), kEventRoom);
            state.out = track_.data() + written_;
            state.roomEnd = track_.data() + track_.size();
        }
        // Room for the widest read a step may make, though none happens on so few bytes.
        std::uint8_t tail[64] = {};
        const auto left = static_cast<std::size_t>(end - at);
        std::memcpy(tail, at, left);
        WalkState inTail = state;
        inTail.origin = tail;
        inTail.originPosition = PositionOf(state, at);
        at += Step(tail, tail + left, inTail) - tail;
        inTail.origin = state.origin;
        inTail.originPosition = state.originPosition;
        state = inTail;
    }
    Keep(state);
    consumed_ += static_cast<std::size_t>(at - data);
    return static_cast<std::size_t>(end - at);
}

std::size_t CommandTranslator::Feed(ByteView chunk)
{
    return Walk(chunk, false);
}

void CommandTranslator::Finish(ByteView rest)
{
    Walk(rest, true);
    track_.resize(written_);
}

void TranslateCommands(ByteView commands, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track, StreamPlace place)
{
    CommandTranslator translator(channels, currentChannel, track, place, commands.size());
    translator.Finish(commands);
}

} // namespace vorlane
