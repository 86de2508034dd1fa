/*
 * Gives the stream walker its error for a cut command, and counts frames by running that walker
 * with callbacks that ignore chip writes.
 */
#include "LogCommands.h"

#include "Error.h"

#include <string>

namespace vorlane {

void ThrowLogCutShort(std::uint8_t command, std::size_t position, StreamPlace place)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "0x";
    // High digit first, always two digits: command 3 reads 0x03.
    name += kHex[command >> 4];
    name += kHex[command & 0x0F];
    throw VorlaneError(ErrorCode::LogCutShort, "the log ends inside a command (" + name +
                                                   " at byte " +
                                                   std::to_string(place.base + position) +
                                                   place.where + ")");
}

std::uint64_t CountFrames(ByteView commands)
{
    // Declared outside the try so that the count reached before a throw is still returned.
    std::uint64_t frames = 0;
    try {
        WalkLogCommands(
            commands, {}, [&] { ++frames; }, [](std::uint8_t, std::uint8_t, std::uint8_t) {},
            [](std::uint8_t) {});
    } catch (const VorlaneError&) {
        // Only the last command can be cut, and every frame before it has been counted.
    }
    return frames;
}

} // namespace vorlane
