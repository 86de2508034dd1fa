#include "Translate.h"

#include "Error.h"
#include "MidiFile.h"

#include <string>

namespace vorlane {

namespace {

// Command bytes of the log.
constexpr std::uint8_t kCmdFrame = 0x00;
constexpr std::uint8_t kCmdWritePort0 = 0x01;
constexpr std::uint8_t kCmdWritePort1 = 0x02;
constexpr std::uint8_t kCmdPsgWrite = 0x03;

// YM2612 registers that convert to events.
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

struct Walk {
    ChannelTable& channels;
    std::uint8_t& currentChannel;
    Bytes& track;
    std::uint64_t pendingFrames = 0;
    StreamPlace place;
    std::size_t position = 0; // of the command being handled, for messages

    std::string Where() const
    {
        return "byte " + std::to_string(place.base + position) + place.where;
    }

    // Appends the delta-time of the next event and restarts the frame count.
    void AppendDelta()
    {
        if (pendingFrames > kMaxDeltaTime) {
            throw VorlaneError(ErrorCode::GapTooLong,
                               "a gap of " + std::to_string(pendingFrames) +
                                   " frames before the write at " + Where() +
                                   " is longer than a MIDI delta-time can hold (268435455)");
        }
        AppendVariableLength(track, static_cast<std::uint32_t>(pendingFrames));
        pendingFrames = 0;
    }

    void Append3(std::uint8_t a, std::uint8_t b, std::uint8_t c)
    {
        track.push_back(a);
        track.push_back(b);
        track.push_back(c);
    }

    void KeyOnOff(std::uint8_t data)
    {
        currentChannel = data & kChannelBits;
        ChannelState& channel = ChannelAt(channels, currentChannel);
        AppendDelta();
        Append3(static_cast<std::uint8_t>(kNoteOff + currentChannel), channel.Note,
                kNoteOffVelocity);
        if (data >= kKeyOnMask) {
            channel.Note = NoteFromFrequency(channel.Freq, channel.Note);
            track.push_back(0x00);
            Append3(static_cast<std::uint8_t>(kNoteOn + currentChannel), channel.Note,
                    kNoteOnVelocity);
        }
    }

    void ProgramChange()
    {
        ChannelState& channel = ChannelAt(channels, currentChannel);
        channel.Program = 0; // every algorithm maps to the first program
        AppendDelta();
        track.push_back(static_cast<std::uint8_t>(kProgramChange + currentChannel));
        track.push_back(channel.Program);
    }

    void Pan(std::uint8_t data)
    {
        const bool left = (data & kStereoLeft) != 0;
        const bool right = (data & kStereoRight) != 0;
        // With both outputs off there is no pan to send; the frames carry on to the next event.
        if (!left && !right) return;
        const std::uint8_t pan = left && right ? kPanCentre : left ? kPanLeft : kPanRight;
        AppendDelta();
        Append3(static_cast<std::uint8_t>(kControlChange + currentChannel), kPanController, pan);
    }

    void Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data)
    {
        const auto inGroup = [reg](std::uint8_t first) {
            return reg >= first && reg < first + kChannelsPerPort;
        };
        const auto channelOf = [port, reg](std::uint8_t first) {
            return static_cast<std::uint8_t>(port * 4 + (reg - first));
        };
        if (reg == kRegKeyOnOff) {
            KeyOnOff(data);
        } else if (inGroup(kRegFreqHigh)) {
            currentChannel = channelOf(kRegFreqHigh);
            ChannelAt(channels, currentChannel).Freq.FreqHigh = data;
        } else if (inGroup(kRegFreqLow)) {
            currentChannel = channelOf(kRegFreqLow);
            ChannelAt(channels, currentChannel).Freq.FreqLow = data;
        } else if (inGroup(kRegAlgorithm)) {
            currentChannel = channelOf(kRegAlgorithm);
            ProgramChange();
        } else if (inGroup(kRegStereo)) {
            currentChannel = channelOf(kRegStereo);
            Pan(data);
        }
    }

    [[noreturn]] void CutShort(std::uint8_t command) const
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string name = "0x";
        name += kHex[command >> 4];
        name += kHex[command & 0x0F];
        throw VorlaneError(ErrorCode::LogCutShort,
                           "the log ends inside a command (" + name + " at " + Where() + ")");
    }
};

} // namespace

void AppendVariableLength(Bytes& track, std::uint32_t value)
{
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) track.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    track.push_back(groups[0]);
}

void TranslateCommands(ByteView commands, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track, StreamPlace place)
{
    Walk walk{channels, currentChannel, track, 0, place};
    const std::uint8_t* const data = commands.data();
    const std::size_t size = commands.size();
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t command = data[pos];
        switch (command) {
        case kCmdFrame:
            ++walk.pendingFrames;
            ++pos;
            break;
        case kCmdWritePort0:
        case kCmdWritePort1:
            walk.position = pos;
            if (size - pos < 3) walk.CutShort(command);
            walk.Write(static_cast<std::uint8_t>(command - kCmdWritePort0), data[pos + 1],
                       data[pos + 2]);
            pos += 3;
            break;
        case kCmdPsgWrite:
            walk.position = pos;
            if (size - pos < 2) walk.CutShort(command);
            pos += 2;
            break;
        default:
            ++pos; // unknown command bytes carry no operand
            break;
        }
    }
}

std::uint64_t CountFrames(ByteView commands)
{
    std::uint64_t frames = 0;
    std::size_t pos = 0;
    while (pos < commands.size()) {
        switch (commands[pos]) {
        case kCmdFrame:
            ++frames;
            ++pos;
            break;
        case kCmdWritePort0:
        case kCmdWritePort1:
            pos += 3;
            break;
        case kCmdPsgWrite:
            pos += 2;
            break;
        default:
            ++pos;
            break;
        }
    }
    return frames;
}

} // namespace vorlane
