#pragma once

// The steps of the one conversion path, for the front ends' shared code (Convert.cpp, the window's
// module basVorlane.cpp and the --info report in LogInfo.cpp).

#include "stream/ChipWrites.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Bytes.h"
#include "vorlane/Channel.h"
#include "vorlane/Convert.h"
#include "vorlane/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vorlane {

struct TempoGrid;

// The source of chip writes of what `raw` hands over, recognised by content, read as `options`
// asks (a VGM's frames: 60 a second for the plain conversion, as the faithful options say for
// the other).
std::unique_ptr<ChipWriteSource> OpenSource(NextChunk raw, std::uint64_t expectedSize,
                                            const ConversionOptions& options);

// Reads the rest of a source whose writes could not be walked to the end: read whole, the file
// would have shown a fault of its own (a read error, a damaged stream) before any fault of its
// commands, and so it does here.
inline void DrainSource(ChipWriteSource& source)
{
    while (!source.Next({}).empty()) {
    }
}

// Walks `first` and every later piece of `source` through `walker` (Feed, Finish), calling
// `afterPiece()` after each. A fault of the walk drains the source first (see DrainSource); a
// fault of `afterPiece` (the output) doesn't.
template <typename Walker, typename AfterPiece>
void WalkPieces(ChipWriteSource& source, ByteView first, Walker& walker, AfterPiece&& afterPiece)
{
    ByteView piece = first;
    for (;;) {
        std::size_t cut = 0;
        try {
            cut = walker.Feed(piece);
        } catch (const VorlaneError&) {
            DrainSource(source);
            throw;
        }
        afterPiece();
        const ByteView carry = piece.last(cut);
        piece = source.Next(carry);
        if (piece.size() == carry.size()) break;
    }
    walker.Finish(piece);
    afterPiece();
}

// Translates every write `source` hands over into plain track events appended to `track`, from
// and into the given chip state; no End of Track. The events and registers before a failing
// command remain.
void TranslatePlain(ChipWriteSource& source, ChannelTable& channels, std::uint8_t& currentChannel,
                    Bytes& track);

// The events of a plain track held before they are handed over: enough that writing them costs
// few system calls, little beside a track of gigabytes.
constexpr std::size_t kTrackPieceBytes = std::size_t{256} << 10;

// How far TranslatePlainInPieces went.
struct PlainWalk {
    std::uint64_t trackBytes = 0;     // of events handed over; End of Track not counted
    std::uint64_t streamBytes = 0;    // of the command stream walked
    std::uint64_t trailingFrames = 0; // walked after the last event handed over
    std::uint64_t skippedBytes = 0;   // of the stream walked, bytes that were no command
};

// NotALog (without a file name) when a .gym log's command stream of `streamBytes` is empty or
// more than half bytes that are no command (`skippedBytes`): the mark of a file that is no log.
// Real logs skip none; anything else read as one (a text, a picture, a program, a VGM without
// its mark) skips two bytes in three or more.
std::optional<VorlaneError> NotALogProblem(std::uint64_t streamBytes, std::uint64_t skippedBytes);

// Translates every write of `source` into plain track events from a silent chip and hands them
// to `take` in pieces of whole events as they are made, so that only about kTrackPieceBytes are
// held at once: the track is never built whole. `walked` says how far it went, also when it
// throws. Throws TrackTooLong (without a file name) as soon as the track passes what a track
// chunk holds, End of Track counted. When the log is at fault, the events before the failing
// command are handed over before the error goes on.
void TranslatePlainInPieces(ChipWriteSource& source, const std::function<void(ByteView)>& take,
                            PlainWalk& walked);
// The same from and into the given chip state, as TranslatePlain.
void TranslatePlainInPieces(ChipWriteSource& source, const std::function<void(ByteView)>& take,
                            PlainWalk& walked, ChannelTable& channels, std::uint8_t& currentChannel);

// The MIDI file of everything `source` hands over, in the mode `options` asks for, in memory.
// The faithful conversion of one .gym log held whole (bare or headered, as OpenGymLog reads it).
// Throws VorlaneError (without a file name) for a damaged log.
Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options,
                         TempoGrid* tempoUsed = nullptr);

Bytes ConvertSource(ChipWriteSource& source, const ConversionOptions& options,
                    ConversionResult& result);

} // namespace vorlane
