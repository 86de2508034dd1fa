#include "GymFile.h"

namespace vorlane {

ByteView GymLog::Commands(ByteView fileBytes) const
{
    if (header.packedSize != 0) return ByteView(inflated);
    return fileBytes.subspan(commandOffset);
}

GymLog OpenGymLog(ByteView /*fileBytes*/)
{
    // Only bare logs are read so far: the whole file is the command stream.
    return GymLog{};
}

} // namespace vorlane
