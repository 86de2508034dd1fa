/*
 * Turns a command whose operands run out in the stream's last piece into the exception that ends
 * WalkLogPiece.
 */
#include "stream/LogCommands.h"

#include "text/Text.h"
#include "vorlane/Error.h"

#include <string>

namespace vorlane {

void ThrowLogCutShort(std::uint8_t command, std::size_t position, StreamPlace place)
{
    // `position` counts from the stream's start, so base 400 and position 10 read "at byte 410".
    throw VorlaneError(ErrorCode::LogCutShort, "the log ends inside a command (" + HexByte(command) +
                                                   " at byte " +
                                                   std::to_string(place.base + position) +
                                                   place.where + ")");
}

} // namespace vorlane
