#pragma once

#include "Bytes.h"
#include "Channel.h"
#include "FileIO.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vorlane {

// Translates the log held in `fileBytes` (as read from disk) into track events appended to
// `track`, from and into the given chip state. Every front end reaches the translation through
// here, so all of them read the same files.
void TranslateLogBytes(ByteView fileBytes, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track);

// The complete MIDI file for one log, converted from a fresh chip state.
Bytes ConvertLog(ByteView fileBytes);

// Hands a log over piece by piece: `carry` (at most ChunkReader::kMaxCarry bytes), then up to a
// chunk of new bytes; at the end nothing new follows the carry. ChunkReader::Next is one.
using NextChunk = std::function<ByteView(ByteView carry)>;

// What ConvertLog makes of the log that `next` hands over, before the file and track headers:
// the same events, End of Track and errors. A bare log, or one behind a header whose commands
// aren't packed, is walked as it comes and never held whole; a packed or cut one is gathered and
// opened as a whole. `expectedSize` (0 if not known) is the log's likely size, for the track's
// growth.
Bytes TranslateChunks(const NextChunk& next, std::uint64_t expectedSize);

struct ConversionSummary {
    std::size_t inputBytes = 0;
    std::size_t outputBytes = 0;
};

// Reads `input` in chunks of `chunkSize` bytes, converts it and replaces `output` with the
// result. On any failure nothing is written and an existing output stays as it was; the error
// names the file concerned.
ConversionSummary ConvertFile(const std::string& input, const std::string& output,
                              std::size_t chunkSize = kReadChunkBytes);

} // namespace vorlane
