#include "stream/LogCommands.h"

#include "vorlane/Error.h"

#include <string>

namespace vorlane {

void ThrowLogCutShort(std::uint8_t command, std::size_t position, StreamPlace place)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "0x";
    name += kHex[command >> 4];
    name += kHex[command & 0x0F];
    throw VorlaneError(ErrorCode::LogCutShort, "the log ends inside a command (" + name +
                                                   " at byte " +
                                                   std::to_string(place.base + position) +
                                                   place.where + ")");
}

} // namespace vorlane
