#pragma once

#include "Bytes.h"
#include "Channel.h"

#include <cstdint>

namespace vorlane {

// The largest count a MIDI delta-time can hold (four bytes of seven bits).
constexpr std::uint32_t kMaxDeltaTime = 0x0FFFFFFF;

// Appends `value` (at most kMaxDeltaTime) as a variable-length quantity.
void AppendVariableLength(Bytes& track, std::uint32_t value);

// How messages name a position in the command stream: `base` is added to it and `where` follows
// it, so a log behind a header can say " of the file" or " of the unpacked commands".
struct StreamPlace {
    std::size_t base = 0;
    const char* where = "";
};

// Walks a bare command stream and appends its MIDI events to `track`, updating the chip state in
// `channels` and `currentChannel` as it goes. Throws VorlaneError (without a file name) for a
// stream cut inside a command or a frame gap too long for a delta-time; the events and register
// values before the failing command remain.
void TranslateCommands(ByteView commands, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track, StreamPlace place = {});

// The frames of a command stream: its 0x00 commands, operand bytes apart. A command cut short at
// the end counts nothing.
std::uint64_t CountFrames(ByteView commands);

} // namespace vorlane
