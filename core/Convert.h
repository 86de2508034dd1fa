#pragma once

#include "Bytes.h"
#include "Channel.h"

#include <cstdint>
#include <string>

namespace vorlane {

// Translates the log held in `fileBytes` (as read from disk) into track events appended to
// `track`, from and into the given chip state. Every front end reaches the translation through
// here, so all of them read the same files.
void TranslateLogBytes(ByteView fileBytes, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track);

// The complete MIDI file for one log, converted from a fresh chip state.
Bytes ConvertLog(ByteView fileBytes);

struct ConversionSummary {
    std::size_t inputBytes = 0;
    std::size_t outputBytes = 0;
};

// Reads `input`, converts it and replaces `output` with the result. On any failure nothing is
// written and an existing output stays as it was; the error names the file concerned.
ConversionSummary ConvertFile(const std::string& input, const std::string& output);

} // namespace vorlane
