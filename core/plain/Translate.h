#pragma once

#include "vorlane/Bytes.h"
#include "midi/MidiWriter.h"
#include "vorlane/Channel.h"
#include "stream/StreamPlace.h"

#include <cstdint>

namespace vorlane {

// What a command does, looked up by the walk, and an event built in a machine word; defined
// beside the walk.
enum class Action : std::uint8_t;
struct EventBody;

// Walks a bare command stream that arrives in pieces and appends its MIDI events to `track`,
// updating the chip state in `channels` and `currentChannel` as it goes; the frame count, the
// byte positions in messages and the track's growth carry from piece to piece. Until Finish or
// destruction the track holds room ahead of the events; both cut it back to the events. Throws
// VorlaneError (without a file name) for a stream cut inside a command or a frame gap too long
// for a delta-time; the events and register values before the failing command remain.
class CommandTranslator {
public:
    // `expectedSize` (0 if not known) is how long the whole stream is likely to be: the track
    // grows ahead to what it will need.
    CommandTranslator(ChannelTable& channels, std::uint8_t& currentChannel, Bytes& track,
                      StreamPlace place = {}, std::uint64_t expectedSize = 0);
    CommandTranslator(const CommandTranslator&) = delete;
    CommandTranslator& operator=(const CommandTranslator&) = delete;
    ~CommandTranslator();

    // Walks the next piece of the stream. Returns how many bytes at its end (at most 2) begin a
    // command the piece cuts short; they go again in front of the next piece.
    std::size_t Feed(ByteView chunk);
    // Walks the last piece; a command it cuts short is the end of a cut log (LogCutShort).
    void Finish(ByteView rest);

    // The events written since the walk began or since the last DropEvents, for a track that
    // goes out as it is made; whole events, valid until the next Feed.
    ByteView Events() const { return {track_.data() + start_, written_ - start_}; }
    // Forgets those events; their room stays for the next ones.
    void DropEvents()
    {
        dropped_ += written_ - start_;
        written_ = start_;
    }
    // The frames walked since the last event.
    std::uint64_t pendingFrames() const { return pendingFrames_; }
    // The bytes walked that were no command, each skipped alone.
    std::uint64_t skippedBytes() const { return skipped_; }

private:
    std::size_t Walk(ByteView chunk, bool last);
    // The walk's cursor into the track, the end of the track's room, the frame count, the
    // channel table and the current channel: locals while a piece is walked. `origin` is a
    // place in the piece and `originPosition` its position in the stream, for messages.
    struct WalkState {
        std::uint8_t* out;
        std::uint8_t* roomEnd;
        std::uint64_t pending;
        ChannelState* channels;
        std::uint8_t current;
        const std::uint8_t* origin;
        std::size_t originPosition;
    };
    void Keep(const WalkState& state);
    static std::size_t PositionOf(const WalkState& state, const std::uint8_t* at);
    const std::uint8_t* Step(const std::uint8_t* at, const std::uint8_t* end, WalkState& state);
    template <Action kAction>
    void Convert(std::uint8_t channel, std::uint8_t value, WalkState& state,
                 const std::uint8_t* at);
    void Append(WalkState& state, EventBody body, const std::uint8_t* at);
    void AppendSlowly(std::uint64_t body, std::size_t length, std::size_t position);
    void Grow(std::size_t position, std::size_t room);
    [[noreturn]] void ThrowGapTooLong(std::size_t position) const;

    ChannelTable& channels_;
    std::uint8_t& currentChannel_;
    Bytes& track_;
    StreamPlace place_;
    std::uint64_t expectedSize_;
    std::size_t start_;            // bytes of the track from before the walk
    std::size_t written_;          // bytes of the track that hold events
    std::uint64_t dropped_ = 0;    // bytes of events dropped, for the growth
    std::uint64_t pendingFrames_ = 0;
    std::size_t consumed_ = 0;     // stream bytes before the current piece
    std::uint64_t skipped_ = 0;    // bytes that were no command
};

// Walks a whole bare command stream, as CommandTranslator does; the same errors.
void TranslateCommands(ByteView commands, ChannelTable& channels, std::uint8_t& currentChannel,
                       Bytes& track, StreamPlace place = {});

} // namespace vorlane
