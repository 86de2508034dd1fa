#pragma once

#include "Bytes.h"

#include <cstdint>
#include <string>

namespace vorlane {

// The fields of the optional 428-byte "GYMX" header, text decoded to UTF-8.
struct GymHeader {
    std::string title;
    std::string game;
    std::string copyright;
    std::string emulator;
    std::string dumper;
    std::string comment;
    std::uint32_t loopStart = 0;  // in frames; 0 = no loop
    std::uint32_t packedSize = 0; // 0 = commands stored as they are, else their inflated size
};

// A log file opened for translation: its header, if any, and its command stream.
struct GymLog {
    bool hasHeader = false;
    GymHeader header;
    Bytes inflated;         // the unpacked commands of a packed log; empty otherwise
    std::size_t commandOffset = 0; // where the commands start in the file (0 for a bare log)

    // The command stream, a view into `fileBytes` or into `inflated`.
    ByteView Commands(ByteView fileBytes) const;
};

// Finds the command stream of a log file: a bare log is its own command stream. Throws
// VorlaneError (without a file name) for a damaged header or packed stream.
GymLog OpenGymLog(ByteView fileBytes);

} // namespace vorlane
