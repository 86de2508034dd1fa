#include "faithful/TrackRewrite.h"

#include "midi/MidiWriter.h"
#include "plain/Translate.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vorlane {

namespace {

constexpr std::uint8_t kMeta = 0xFF;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;

// One event of a track: its delta-time and where its bytes (status on) lie.
struct Event {
    std::uint32_t delta = 0;
    std::size_t at = 0; // where its delta-time begins
    std::size_t begin = 0;
    std::size_t end = 0;
    bool endOfTrack = false;
};

class TrackReader {
public:
    explicit TrackReader(ByteView track) : track_(track) {}

    bool AtEnd() const { return pos_ >= track_.size(); }

    Event Next()
    {
        Event event;
        event.at = pos_;
        event.delta = Variable();
        event.begin = pos_;
        const std::uint8_t status = Byte();
        if (status == kMeta) {
            event.endOfTrack = Byte() == kMetaEndOfTrack;
            Skip(Variable());
        } else if (status >= 0x80 && status < 0xF0) {
            const std::uint8_t kind = status & 0xF0;
            Skip(kind == kProgramChange || kind == 0xD0 ? 1 : 2);
        } else {
            throw std::logic_error("a track event the faithful conversion doesn't write");
        }
        event.end = pos_;
        return event;
    }

private:
    std::uint8_t Byte()
    {
        if (pos_ >= track_.size()) throw std::logic_error("a track cut inside an event");
        return track_[pos_++];
    }
    std::uint32_t Variable()
    {
        std::uint32_t value = 0;
        std::uint8_t byte = 0;
        do {
            byte = Byte();
            value = value << 7 | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
        return value;
    }
    void Skip(std::size_t count)
    {
        if (track_.size() - pos_ < count) throw std::logic_error("a track cut inside an event");
        pos_ += count;
    }

    ByteView track_;
    std::size_t pos_ = 0;
};

} // namespace

std::uint32_t LongestDelta(ByteView track)
{
    std::uint32_t longest = 0;
    for (TrackReader reader(track); !reader.AtEnd();) {
        const Event event = reader.Next();
        if (!event.endOfTrack) longest = std::max(longest, event.delta);
    }
    return longest;
}

Bytes RewriteTrack(ByteView track, const TrackRewrite& how)
{
    // Each event at most three bytes longer (a delta-time of one byte grown to four), and an
    // event is three bytes or more: twice the track is room enough. The room is only written,
    // so what isn't needed is never touched.
    Bytes out;
    out.resize(2 * track.size() + kMaxDeltaBytes);
    AdviseHugePages(out.data(), out.size());
    std::uint8_t* at = out.data();
    std::size_t change = 0;
    int program = -1;            // the last program sent
    std::uint64_t carried = 0;   // frames of an event left out, before the next one
    for (TrackReader reader(track); !reader.AtEnd();) {
        const Event event = reader.Next();
        std::uint8_t status = track[event.begin];
        std::uint8_t programByte = 0;
        if ((status & 0xF0) == kProgramChange) {
            if (change >= how.changePatches.size()) throw std::logic_error("a Program Change of no patch");
            const int patch = how.changePatches[change++];
            programByte = patch < 0 ? track[event.begin + 1] : how.programOfPatch[static_cast<std::size_t>(patch)];
            if (programByte == program) {
                carried += event.delta;
                continue;
            }
            program = programByte;
        }
        std::uint64_t delta = (carried + event.delta) * how.ticksPerFrame;
        carried = 0;
        if (delta > kMaxDeltaTime) {
            if (!event.endOfTrack) throw std::logic_error("a delta-time too long for the ticks a frame");
            delta = kMaxDeltaTime;
        }
        at = PutVariableLength(at, static_cast<std::uint32_t>(delta));
        at = std::copy(track.begin() + static_cast<std::ptrdiff_t>(event.begin),
                       track.begin() + static_cast<std::ptrdiff_t>(event.end), at);
        if ((status & 0xF0) == kProgramChange) at[-1] = programByte;
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

void RewriteTrackInPlace(Bytes& track, const TrackRewrite& how)
{
    if (how.ticksPerFrame != 1) {
        track = RewriteTrack(track, how);
        return;
    }
    // The Program Changes, read where they are said to be or found by reading the whole track.
    std::vector<Event> changes;
    if (how.changeAt.size() == how.changePatches.size()) {
        for (const std::size_t at : how.changeAt) {
            if (at >= track.size()) throw std::logic_error("a Program Change past the track's end");
            TrackReader reader(ByteView(track).subspan(at));
            Event event = reader.Next();
            event.at += at;
            event.begin += at;
            event.end += at;
            changes.push_back(event);
        }
    } else {
        for (TrackReader reader(track); !reader.AtEnd();) {
            const Event event = reader.Next();
            if ((track[event.begin] & 0xF0) == kProgramChange) changes.push_back(event);
        }
    }
    if (changes.size() != how.changePatches.size()) throw std::logic_error("Program Changes without patches");

    // Each one's byte set where it is; those that repeat the program go after.
    std::vector<Event> repeats;
    int program = -1;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Event& event = changes[i];
        if ((track[event.begin] & 0xF0) != kProgramChange) throw std::logic_error("no Program Change there");
        const int patch = how.changePatches[i];
        const std::uint8_t byte =
            patch < 0 ? track[event.begin + 1] : how.programOfPatch[static_cast<std::size_t>(patch)];
        if (byte == program) {
            repeats.push_back(event);
            continue;
        }
        program = byte;
        track[event.begin + 1] = byte;
    }
    if (repeats.empty()) return;

    // The bytes between the events left out stay as they are, but the event after each takes
    // its delta-time too. A Program Change goes with the note it comes before, so that event
    // follows at once.
    Bytes out;
    out.reserve(track.size());
    std::size_t copied = 0;
    for (const Event& gone : repeats) {
        out.insert(out.end(), track.begin() + static_cast<std::ptrdiff_t>(copied),
                   track.begin() + static_cast<std::ptrdiff_t>(gone.at));
        TrackReader after(ByteView(track).subspan(gone.end));
        const Event next = after.Next();
        const std::uint64_t delta = std::uint64_t{gone.delta} + next.delta;
        if (delta > kMaxDeltaTime) throw std::logic_error("a delta-time too long once a Program Change goes");
        AppendVariableLength(out, static_cast<std::uint32_t>(delta));
        copied = gone.end + next.begin;
    }
    out.insert(out.end(), track.begin() + static_cast<std::ptrdiff_t>(copied), track.end());
    track = std::move(out);
}

} // namespace vorlane
