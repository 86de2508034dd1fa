#include "Translate.h"

#include "Error.h"
#include "LogCommands.h"
#include "MidiFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// What a command does, taken from its first two bytes: for a write, what the register does.
struct CommandRole {
    Action action = Action::Ignored;
    std::uint8_t channel = 0; // the channel index, for the per-channel register groups
};


// YM2612 registers that convert to events, and the DAC's, whose sample bursts fill captures.
constexpr std::uint8_t kRegDac = 0x2A;
constexpr std::uint8_t kRegKeyOnOff = 0x28;
constexpr std::uint8_t kRegFreqLow = 0xA0;  // 0xA0-0xA2
constexpr std::uint8_t kRegFreqHigh = 0xA4; // 0xA4-0xA6
constexpr std::uint8_t kRegAlgorithm = 0xB0; // 0xB0-0xB2
constexpr std::uint8_t kRegStereo = 0xB4;    // 0xB4-0xB6
constexpr std::uint8_t kChannelsPerPort = 3;

constexpr std::uint8_t kKeyOnMask = 0xF0; // all four operator key bits
constexpr std::uint8_t kChannelBits = 0x07;
constexpr std::uint8_t kStereoLeft = 0x80;
constexpr std::uint8_t kStereoRight = 0x40;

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

constexpr CommandRoles MakeCommandRoles()
{
    CommandRoles roles{};
    const std::pair<std::uint8_t, Action> groups[] = {
        {kRegFreqHigh, Action::FreqHigh},
        {kRegFreqLow, Action::FreqLow},
        {kRegAlgorithm, Action::Algorithm},
        {kRegStereo, Action::Stereo},
    };
    for (std::size_t second = 0; second < 256; ++second) {
        roles[kCmdFrame * 256 + second].action = Action::Frame;
        roles[kCmdPsgWrite * 256 + second].action = Action::Psg;
    }
    for (std::uint8_t port = 0; port < 2; ++port) {
        CommandRole* const writes = &roles[(kCmdWritePort0 + port) * 256];
        writes[kRegKeyOnOff].action = Action::KeyOnOff;
        for (const auto& [first, action] : groups) {
            for (std::uint8_t offset = 0; offset < kChannelsPerPort; ++offset) {
                writes[first + offset] = {action, static_cast<std::uint8_t>(port * 4 + offset)};
            }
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
constexpr std::size_t kMaxDeltaBytes = 4;
constexpr std::size_t kEventRoom = kMaxDeltaBytes + kEventBlock;
constexpr std::size_t kFirstTrackRoom = 4096;

// Up to eight bytes of one event, kept in a register in memory order, so that writing them is a
// single store rather than one per byte.
class EventBody {
public:
    EventBody(std::initializer_list<std::uint8_t> bytes)
    {
        for (const std::uint8_t byte : bytes) Add(byte);
    }
    void Add(std::uint8_t byte)
    {
        const auto shift = static_cast<unsigned>(
            8 * (std::endian::native == std::endian::little ? length_ : kEventBlock - 1 - length_));
        word_ |= std::uint64_t{byte} << shift;
        ++length_;
    }
    std::size_t length() const { return length_; }
    // All eight bytes; those past length() are room the next event overwrites.
    std::uint64_t word() const { return word_; }
private:
    std::uint64_t word_ = 0;
    std::size_t length_ = 0;
};

// The eight bytes of `first` followed by the first seven of `word`, in memory order: an event
// with a one-byte delta-time in one word.
std::uint64_t Behind(std::uint8_t first, std::uint64_t word)
{
    if constexpr (std::endian::native == std::endian::little) {
        return word << 8 | first;
    } else {
        return word >> 8 | std::uint64_t{first} << 56;
    }
}

// Writes `value` (at most kMaxDeltaTime) as a variable-length quantity at `out`; returns the
// end of what it wrote.
[[gnu::noinline]] std::uint8_t* PutVariableLength(std::uint8_t* out, std::uint32_t value)
{
    std::uint8_t groups[kMaxDeltaBytes + 1];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) *out++ = static_cast<std::uint8_t>(groups[--count] | 0x80);
    *out++ = groups[0];
    return out;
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

// How many frame bytes follow from `from` on, looked at eight at a time: long silences are
// runs of thousands.
std::size_t FrameRunLength(const std::uint8_t* data, std::size_t from, std::size_t size)
{
    std::size_t pos = from;
    while (size - pos >= sizeof(std::uint64_t)) {
        const std::uint64_t word = Load64(data + pos);
        if (word != 0) {
            // The first non-zero byte in memory order ends the run.
            const int zeroBits = std::endian::native == std::endian::little ? std::countr_zero(word)
                                                                              : std::countl_zero(word);
            return pos - from + static_cast<std::size_t>(zeroBits / 8);
        }
        pos += sizeof word;
        // A silence: sixteen bytes a step while nothing else comes.
        while (size - pos >= 2 * sizeof(std::uint64_t) &&
               (Load64(data + pos) | Load64(data + pos + sizeof(std::uint64_t))) == 0) {
            pos += 2 * sizeof(std::uint64_t);
        }
    }
    while (pos < size && data[pos] == kCmdFrame) ++pos;
    return pos - from;
}

// Whether the three bytes at `at` are a write, on either port, to a register that converts to
// nothing.
bool IsIgnoredWrite(const std::uint8_t* at)
{
    const bool write = static_cast<std::uint8_t>(at[0] - kCmdWritePort0) < 2;
    return write & kIgnoredRegisters[at[1]];
}

// The end of the burst of port-0 writes to the DAC register (0x2A) that starts at `pos`, sixteen
// or four writes at a time: captured logs are mostly these sample bursts. What is left of a
// burst, fewer than four writes or a write cut short, may be left to the caller.
std::size_t SkipSampleBurst(const std::uint8_t* data, std::size_t pos, std::size_t size)
{
    // A run of other ignored writes is told by its first register without the compares.
    if (size - pos < 2 * sizeof(std::uint64_t) || data[pos + 1] != kRegDac) return pos;
#if defined(__SSE2__)
    // Sixteen writes (48 bytes) a step, compared sixteen bytes at a time; where the burst ends
    // inside a step, the first byte that differs tells how many whole writes came before it.
    constexpr std::size_t kStep = 48;
    alignas(16) static constexpr std::array<std::uint8_t, kStep> kWant = [] {
        std::array<std::uint8_t, kStep> want{};
        for (std::size_t i = 0; i < kStep; ++i) {
            want[i] = i % 3 == 0 ? kCmdWritePort0 : i % 3 == 1 ? kRegDac : 0;
        }
        return want;
    }();
    constexpr std::uint64_t kLooked = [] { // the bytes that must match: all but the samples
        std::uint64_t looked = 0;
        for (std::size_t i = 0; i < kStep; ++i) {
            if (i % 3 != 2) looked |= std::uint64_t{1} << i;
        }
        return looked;
    }();
    const auto equalBits = [&](std::size_t offset) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + offset));
        const __m128i want =
            _mm_load_si128(reinterpret_cast<const __m128i*>(kWant.data() + offset));
        const auto equal = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
        return std::uint64_t{equal} << offset;
    };
    while (size - pos >= kStep && data[pos + 1] == kRegDac) {
        const std::uint64_t differing = kLooked & ~(equalBits(0) | equalBits(16) | equalBits(32));
        if (differing != 0) {
            return pos + static_cast<std::size_t>(std::countr_zero(differing)) / 3 * 3;
        }
        pos += kStep;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Bytes 0, 3, 6 and 9 hold 01, bytes 1, 4, 7 and 10 hold 2A; the samples may be anything.
        constexpr std::uint64_t kMaskFirst = 0xFFFF00FFFF00FFFF;
        constexpr std::uint64_t kWantFirst = 0x2A01002A01002A01;
        constexpr std::uint64_t kMaskSecond = 0x0000000000FFFF00;
        constexpr std::uint64_t kWantSecond = 0x00000000002A0100;
        while (size - pos >= 2 * sizeof(std::uint64_t) &&
               (Load64(data + pos) & kMaskFirst) == kWantFirst &&
               (Load64(data + pos + sizeof(std::uint64_t)) & kMaskSecond) == kWantSecond) {
            pos += 12;
        }
    }
    return pos;
}

// The end of the run of whole writes to registers that convert to nothing that starts at `pos`:
// these are most of any log. A write cut short at the end is left to the caller.
std::size_t SkipIgnoredWrites(const std::uint8_t* data, std::size_t pos, std::size_t size)
{
    pos = SkipSampleBurst(data, pos, size);
    // Two writes a step, tested together: one branch for six bytes (as unsigned, since clang
    // warns about & on two bools).
    while (size - pos >= 6 && (static_cast<unsigned>(IsIgnoredWrite(data + pos)) &
                               static_cast<unsigned>(IsIgnoredWrite(data + pos + 3))) != 0) {
        pos += 6;
    }
    while (size - pos >= 3 && IsIgnoredWrite(data + pos)) pos += 3;
    return pos;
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
    throw VorlaneError(ErrorCode::GapTooLong,
                       "a gap of " + std::to_string(pendingFrames_) +
                           " frames before the write at byte " +
                           std::to_string(place_.base + position) + place_.where +
                           " is longer than a MIDI delta-time can hold (268435455)");
}

// More room for events: twice as much, or what the rest of the stream will need if its events
// come as densely as so far (a capture's track is a small part of its log, a log of notes alone
// about as long as it), so that the track is seldom copied. `position` counts from the stream's
// start.
[[gnu::noinline]] void CommandTranslator::Grow(std::size_t position)
{
    const double density = static_cast<double>(written_ - start_) /
                           static_cast<double>(std::max<std::size_t>(position, 1));
    const auto expected =
        start_ + static_cast<std::size_t>(density * static_cast<double>(expectedSize_) * 1.125);
    track_.resize(std::max({track_.size() * 2, expected, written_ + kEventRoom, kFirstTrackRoom}));
    AdviseHugePages(track_.data(), track_.size());
}

void CommandTranslator::Keep(const WalkState& state)
{
    written_ = static_cast<std::size_t>(state.out - track_.data());
    pendingFrames_ = state.pending;
    currentChannel_ = state.current;
}

// Appends an event: its delta-time (the frames pending), then its body; restarts the frame
// count. `position` is the command's, from the stream's start. Mostly one store; room, a long
// delta-time or a gap too long take the slow way.
[[gnu::always_inline]] inline void CommandTranslator::Append(WalkState& state, std::uint64_t body,
                                                              std::size_t length,
                                                              std::size_t position)
{
    if (static_cast<std::size_t>(state.roomEnd - state.out) >= kEventRoom && state.pending < 0x80)
        [[likely]] {
        const std::uint64_t word = Behind(static_cast<std::uint8_t>(state.pending), body);
        std::memcpy(state.out, &word, kEventBlock);
        state.out += 1 + length;
    } else {
        Keep(state);
        AppendSlowly(body, length, position);
        state.out = track_.data() + written_;
        state.roomEnd = track_.data() + track_.size();
    }
    state.pending = 0;
}

// Append with room to make or a delta-time of more than one byte; works on the members.
[[gnu::noinline]] void CommandTranslator::AppendSlowly(std::uint64_t body, std::size_t length,
                                                       std::size_t position)
{
    if (track_.size() - written_ < kEventRoom) Grow(position);
    std::uint8_t* out = track_.data() + written_;
    if (pendingFrames_ < 0x80) {
        *out++ = static_cast<std::uint8_t>(pendingFrames_);
    } else {
        if (pendingFrames_ > kMaxDeltaTime) ThrowGapTooLong(position);
        out = PutVariableLength(out, static_cast<std::uint32_t>(pendingFrames_));
    }
    std::memcpy(out, &body, kEventBlock);
    written_ = static_cast<std::size_t>(out + length - track_.data());
    pendingFrames_ = 0;
}

// A write to a register that converts (never an ignored one), at `position`; `channel` is the
// index the register table gives its group. Works on the walk's locals (see Walk).
template <Action kAction>
[[gnu::always_inline]] inline void CommandTranslator::Convert(std::uint8_t channel,
                                                               std::uint8_t value,
                                                               WalkState& state,
                                                               std::size_t position)
{
    // A key on/off names its channel in its data; the register table holds only indexes 0-7,
    // and the mask lets the compiler see that too.
    const auto index = static_cast<std::uint8_t>(
        (kAction == Action::KeyOnOff ? value : channel) & kChannelBits);
    state.current = index;
    ChannelState& record = ChannelAt(channels_, index);
    if constexpr (kAction == Action::FreqHigh) {
        record.Freq.FreqHigh = value;
    } else if constexpr (kAction == Action::FreqLow) {
        record.Freq.FreqLow = value;
    } else if constexpr (kAction == Action::KeyOnOff) {
        const std::uint8_t released = record.Note;
        EventBody body{static_cast<std::uint8_t>(kNoteOff + index), released, kNoteOffVelocity};
        if (value >= kKeyOnMask) {
            const std::uint8_t note = NoteFromFrequency(record.Freq, released);
            record.Note = note;
            body.Add(0x00); // the Note On's delta-time: it sounds with the release
            body.Add(static_cast<std::uint8_t>(kNoteOn + index));
            body.Add(note);
            body.Add(kNoteOnVelocity);
        }
        Append(state, body.word(), body.length(), position);
    } else if constexpr (kAction == Action::Algorithm) {
        record.Program = 0; // every algorithm maps to the first program
        const EventBody body{static_cast<std::uint8_t>(kProgramChange + index), record.Program};
        Append(state, body.word(), body.length(), position);
    } else if constexpr (kAction == Action::Stereo) {
        const bool left = (value & kStereoLeft) != 0;
        const bool right = (value & kStereoRight) != 0;
        // With both outputs off there is no pan to send; the frames carry on to the next event.
        if (!left && !right) return;
        const std::uint8_t pan = left && right ? kPanCentre : left ? kPanLeft : kPanRight;
        const EventBody body{static_cast<std::uint8_t>(kControlChange + index), kPanController,
                             pan};
        Append(state, body.word(), body.length(), position);
    }
}

// Walks the command at `pos` of `data` (`size` bytes, of which `base` came before in the stream),
// and the run of ignored writes or frames it begins; returns where the walk goes on. The command
// must be whole, and the two bytes after its first readable. Works on the walk's locals.
[[gnu::always_inline]] inline std::size_t CommandTranslator::Step(const std::uint8_t* data,
                                                                   std::size_t pos,
                                                                   std::size_t size,
                                                                   std::size_t base,
                                                                   WalkState& state)
{
    const std::size_t firstTwo = FirstTwo(data + pos);
    if (firstTwo >= kCommandRoles.size()) return pos + 1; // unknown commands carry no operand
    const CommandRole role = kCommandRoles[firstTwo];
    const std::uint8_t value = data[pos + 2];
    switch (role.action) {
    case Action::Frame: {
        const std::size_t run = FrameRunLength(data, pos, size);
        state.pending += run;
        return pos + run;
    }
    case Action::Psg: return pos + 2;
    case Action::Ignored:
        // Where one write converts to nothing, usually many more follow.
        return SkipIgnoredWrites(data, pos + 3, size);
    case Action::KeyOnOff:
        Convert<Action::KeyOnOff>(role.channel, value, state, base + pos);
        break;
    case Action::FreqHigh:
        Convert<Action::FreqHigh>(role.channel, value, state, base + pos);
        break;
    case Action::FreqLow:
        Convert<Action::FreqLow>(role.channel, value, state, base + pos);
        break;
    case Action::Algorithm:
        Convert<Action::Algorithm>(role.channel, value, state, base + pos);
        break;
    case Action::Stereo:
        Convert<Action::Stereo>(role.channel, value, state, base + pos);
        break;
    }
    return pos + 3;
}

// Walks one piece. A command the piece cuts short ends the walk of a middle piece, its bytes left
// for the next one; in the last piece it ends the log. Positions in messages and for the track's
// growth count from the stream's start.
//
// The walk keeps the track cursor, the frame count and the current channel in locals and puts
// them back (Keep) before anything that can throw and at the end: event bytes are stored through
// a byte pointer, which may alias any member, so members would be reloaded after every event.
std::size_t CommandTranslator::Walk(ByteView chunk, bool last)
{
    const std::uint8_t* const data = chunk.data();
    const std::size_t size = chunk.size();
    const std::size_t base = consumed_;
    WalkState state{track_.data() + written_, track_.data() + track_.size(), pendingFrames_,
                    currentChannel_};

    // All but the last three bytes: every command starting there is whole, and the bytes after
    // it are there to read, so the walk never looks at the end.
    constexpr std::size_t kTail = 3;
    const std::size_t wholeEnd = size > kTail ? size - kTail : 0;
    std::size_t pos = 0;
    while (pos < wholeEnd) pos = Step(data, pos, size, base, state);
    // The last few bytes, one command at a time, each checked against the end, then walked from a
    // copy with room behind it.
    while (pos < size) {
        const std::uint8_t command = data[pos];
        const std::size_t operands = command == kCmdWritePort0 || command == kCmdWritePort1 ? 2
                                     : command == kCmdPsgWrite                             ? 1
                                                                                           : 0;
        if (size - pos <= operands) {
            if (last) {
                Keep(state);
                ThrowLogCutShort(command, base + pos, place_);
            }
            break;
        }
        // Room for the widest read a step may make, though none happens on so few bytes.
        std::uint8_t tail[64] = {};
        const std::size_t left = size - pos;
        std::memcpy(tail, data + pos, left);
        pos += Step(tail, 0, left, base + pos, state);
    }
    Keep(state);
    consumed_ += pos;
    return size - pos;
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

void AppendVariableLength(Bytes& track, std::uint32_t value)
{
    std::uint8_t bytes[kMaxDeltaBytes + 1];
    std::uint8_t* const end = PutVariableLength(bytes, value);
    track.insert(track.end(), bytes, end);
}

void TranslateCommands(ByteView commands, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track, StreamPlace place)
{
    CommandTranslator translator(channels, currentChannel, track, place, commands.size());
    translator.Finish(commands);
}

} // namespace vorlane
