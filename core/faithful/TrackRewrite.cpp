#include "faithful/TrackRewrite.h"

#include "midi/MidiWriter.h"
#include "vorlane/Scratch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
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
    std::size_t pos() const { return pos_; }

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

// The program of each patch: those past the ones in memory read a piece at a time.
class ProgramOf {
public:
    explicit ProgramOf(const TrackRewrite& how) : how_(how) {}
    std::uint8_t operator()(int patch)
    {
        const auto at = static_cast<std::size_t>(patch);
        if (at < how_.programOfPatch.size()) return how_.programOfPatch[at];
        if (how_.programsPast == nullptr) throw std::logic_error("a Program Change of a patch without a program");
        if (!past_) past_ = std::make_unique<SpillArray<std::uint8_t>::Cursor>(*how_.programsPast);
        return past_->Get(at);
    }

private:
    const TrackRewrite& how_;
    std::unique_ptr<SpillArray<std::uint8_t>::Cursor> past_;
};

bool IsVolume(ByteView track, const Event& event)
{
    return (track[event.begin] & 0xF0) == kControlChange && event.end - event.begin == 3 &&
           track[event.begin + 1] == kCcVolume;
}

// Each event of a track rewritten in turn, wherever its bytes lie.
class EventRewrite {
public:
    explicit EventRewrite(const TrackRewrite& how) : how_(how), programOf_(how) {}

    // Writes `event` of `track` at `at`, which has room for three bytes more than it, taking the
    // patch of a Program Change from `nextPatch()`; returns the end of what it wrote.
    template <typename NextPatch>
    std::uint8_t* Put(const Event& event, ByteView track, std::uint8_t* at, NextPatch&& nextPatch)
    {
        const std::uint8_t status = track[event.begin];
        std::uint8_t programByte = 0;
        if ((status & 0xF0) == kProgramChange) {
            const int patch = nextPatch();
            programByte = patch < 0 ? track[event.begin + 1] : programOf_(patch);
            if (programByte == program_) {
                carried_ += event.delta;
                frame_ += event.delta;
                return at;
            }
            program_ = programByte;
        }
        std::uint64_t delta = (carried_ + event.delta) * how_.ticksPerFrame;
        carried_ = 0;
        frame_ += event.delta;
        if (how_.plan != nullptr && !how_.plan->Plain()) {
            // (Only ahead of the track's first moved event: the order stays.)
            const bool stays = frame_ == 0 && status == kMetaStatus && track[event.begin + 1] != kMetaMarker &&
                               tick_ == 0;
            const std::uint64_t tick = stays ? 0 : std::max(how_.plan->TickOf(frame_), tick_);
            delta = tick - tick_;
            tick_ = tick;
        }
        if (delta > kMaxDeltaTime) {
            if (!event.endOfTrack) throw std::logic_error("a delta-time too long for the ticks a frame");
            delta = kMaxDeltaTime;
        }
        at = PutVariableLength(at, static_cast<std::uint32_t>(delta));
        at = std::copy(track.begin() + static_cast<std::ptrdiff_t>(event.begin),
                       track.begin() + static_cast<std::ptrdiff_t>(event.end), at);
        if ((status & 0xF0) == kProgramChange) at[-1] = programByte;
        if (IsVolume(track, event) && how_.volume >= 0 && !volumeSet_) {
            at[-1] = static_cast<std::uint8_t>(how_.volume);
            volumeSet_ = true;
        }
        return at;
    }

private:
    const TrackRewrite& how_;
    ProgramOf programOf_;
    int program_ = -1;          // the last program sent
    bool volumeSet_ = false;    // the track's first Volume
    std::uint64_t carried_ = 0; // frames of an event left out, before the next one
    std::uint64_t frame_ = 0;   // of the event, from the track's start
    std::uint64_t tick_ = 0;    // of the event before, on the plan's grid
};

// A track in a temporary file is read a piece at a time; an event is whole in a piece when at
// least this many bytes of it are there (a voice's events are a few bytes, its names and markers
// short).
constexpr std::size_t kFilePiece = std::size_t{1} << 20;
constexpr std::size_t kLongestEvent = 64;

// Calls `each(event, piece)` for every event of the track in `file`, in order; its positions
// are in `piece`, whose bytes stay until `done(piece, end)` says the events up to `end` are
// through.
template <typename Each, typename Done>
void ForEachEventOf(const ScratchFile& file, Each&& each, Done&& done)
{
    Bytes buffer;
    buffer.resize(kFilePiece + kLongestEvent);
    std::uint64_t read = 0;
    std::size_t held = 0;
    for (;;) {
        const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - held, file.size() - read));
        file.Read(read, buffer.data() + held, more);
        read += more;
        held += more;
        const bool last = read == file.size();
        const ByteView piece(buffer.data(), held);
        TrackReader reader(piece);
        while (!reader.AtEnd() && (last || held - reader.pos() >= kLongestEvent)) each(reader.Next(), piece);
        const std::size_t through = reader.pos();
        done(piece, through);
        if (last) return;
        std::memmove(buffer.data(), buffer.data() + through, held - through);
        held -= through;
    }
}

} // namespace

Bytes RewriteTrack(ByteView track, const TrackRewrite& how)
{
    // Each event at most three bytes longer (a delta-time of one byte grown to four), and an
    // event is three bytes or more: twice the track is room enough. The room is only written,
    // so what isn't needed is never touched.
    Bytes out;
    out.resize(2 * track.size() + kMaxDeltaBytes);
    std::uint8_t* at = out.data();
    std::size_t change = 0;
    EventRewrite rewrite(how);
    const auto nextPatch = [&how, &change] {
        if (change >= how.changePatches.size()) throw std::logic_error("a Program Change of no patch");
        return how.changePatches[change++];
    };
    for (TrackReader reader(track); !reader.AtEnd();) at = rewrite.Put(reader.Next(), track, at, nextPatch);
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

std::uint64_t RewriteTrack(const ScratchFile& track, const ScratchFile& patches, const TrackRewrite& how,
                           const std::function<void(ByteView)>& put)
{
    // The patches are read a block at a time too.
    constexpr std::size_t kPatchBlock = 16384;
    std::vector<std::int32_t> block;
    std::size_t next = 0;
    std::uint64_t patchesRead = 0;
    const std::uint64_t patchCount = patches.size() / sizeof(std::int32_t);
    const auto nextPatch = [&]() -> int {
        if (next == block.size()) {
            if (patchesRead == patchCount) throw std::logic_error("a Program Change of no patch");
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPatchBlock, patchCount - patchesRead)));
            patches.Read(patchesRead * sizeof(std::int32_t), reinterpret_cast<std::uint8_t*>(block.data()),
                         block.size() * sizeof(std::int32_t));
            patchesRead += block.size();
            next = 0;
        }
        return block[next++];
    };
    EventRewrite rewrite(how);
    Bytes out;
    out.resize(2 * (kFilePiece + kLongestEvent) + kMaxDeltaBytes);
    std::uint8_t* at = out.data();
    std::uint64_t written = 0;
    ForEachEventOf(
        track, [&](const Event& event, ByteView piece) { at = rewrite.Put(event, piece, at, nextPatch); },
        [&](ByteView, std::size_t) {
            const auto size = static_cast<std::size_t>(at - out.data());
            put(ByteView(out.data(), size));
            written += size;
            at = out.data();
        });
    return written;
}

void RewriteTrackInPlace(Bytes& track, const TrackRewrite& how)
{
    if (how.Moves()) {
        track = RewriteTrack(track, how);
        return;
    }
    // The first Volume comes before any Program Change, so nothing below moves it.
    if (how.volume >= 0) {
        for (TrackReader reader(track); !reader.AtEnd();) {
            const Event event = reader.Next();
            if (IsVolume(track, event)) {
                track[event.end - 1] = static_cast<std::uint8_t>(how.volume);
                break;
            }
        }
    }
    // Without them, the Program Changes are found by reading the whole track.
    std::vector<std::size_t> found;
    std::span<const std::size_t> changeAt = how.changeAt;
    if (changeAt.size() != how.changePatches.size()) {
        for (TrackReader reader(track); !reader.AtEnd();) {
            const Event event = reader.Next();
            if ((track[event.begin] & 0xF0) == kProgramChange) found.push_back(event.at);
        }
        changeAt = found;
    }
    if (changeAt.size() != how.changePatches.size()) throw std::logic_error("Program Changes without patches");

    // Each Program Change's byte is set where it is. One that repeats the program before it
    // goes, and the event after it takes its delta-time too (a Program Change comes right before
    // the note it goes with): the bytes after it move forward over it, in the track itself. What
    // is written never overtakes what is still to be read: a Program Change gone frees at least
    // three bytes, and a delta-time takes at most four, of which the next event had one.
    std::uint8_t* const data = track.data();
    std::size_t read = 0;  // the bytes before are done
    std::size_t write = 0; // where they went
    std::size_t last = 0;  // the change before begins before this
    int program = -1;
    ProgramOf programOf(how);
    for (std::size_t i = 0; i < changeAt.size(); ++i) {
        const std::size_t at = changeAt[i];
        if (at >= track.size() || at < last) throw std::logic_error("a Program Change past the track's end or out of order");
        TrackReader reader(ByteView(track).subspan(at));
        Event event = reader.Next();
        event.begin += at;
        event.end += at;
        if ((data[event.begin] & 0xF0) != kProgramChange) throw std::logic_error("no Program Change there");
        last = event.end;
        const int patch = how.changePatches[i];
        const std::uint8_t byte = patch < 0 ? data[event.begin + 1] : programOf(patch);
        if (byte != program) {
            program = byte;
            data[event.begin + 1] = byte;
            continue;
        }
        TrackReader after(ByteView(track).subspan(event.end));
        const Event next = after.Next();
        const std::uint64_t delta = std::uint64_t{event.delta} + next.delta;
        if (delta > kMaxDeltaTime) throw std::logic_error("a delta-time too long once a Program Change goes");
        if (write != read) std::memmove(data + write, data + read, at - read);
        write += at - read;
        write = static_cast<std::size_t>(PutVariableLength(data + write, static_cast<std::uint32_t>(delta)) - data);
        read = event.end + next.begin;
        last = read;
    }
    if (write == read) return;
    std::memmove(data + write, data + read, track.size() - read);
    track.resize(write + track.size() - read);
}

} // namespace vorlane
