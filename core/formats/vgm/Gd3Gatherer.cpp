/*
 * Gathers a GD3 tag out of file bytes that pass by in pieces. Expect sets where it starts, Absorb
 * copies the part of each piece that belongs to it, and Finish, called last, parses the bytes into
 * the song's fields and the info.
 */
#include "formats/vgm/Gd3Gatherer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace vorlane::vgm {

namespace {

// A tag longer than this is not read: it would be no tag a person wrote.
constexpr std::uint64_t kMaxTagBytes = std::uint64_t{1} << 20;

} // namespace

void Gd3Gatherer::Expect(std::uint64_t start)
{
    if (start == 0) return;
    start_ = start;
    // Only the header at first; Absorb moves the end on once the header gives the text's length.
    end_ = start + kGd3HeaderSize;
    done_ = false;
}

void Gd3Gatherer::Absorb(std::uint64_t position, const std::uint8_t* bytes, std::size_t count,
                         VgmInfo& info)
{
    // A second round takes text that follows the header in the same piece. With the tag at 1000, a
    // piece of 300 bytes at 900 is copied from its byte 100 on. A piece that starts past the
    // wanted byte adds nothing.
    while (!done_) {
        const std::uint64_t want = start_ + bytes_.size();
        const std::uint64_t from = std::max(position, want);
        const std::uint64_t to = std::min(position + count, end_);
        if (from != want || from >= to) return;
        bytes_.insert(bytes_.end(), bytes + (from - position), bytes + (to - position));
        if (!lengthKnown_ && bytes_.size() >= kGd3HeaderSize) {
            lengthKnown_ = true;
            const std::optional<std::uint32_t> length = Gd3DeclaredLength(bytes_);
            if (length && *length > kMaxTagBytes) {
                Refuse(info, "the GD3 tag declares " + std::to_string(*length) +
                                 " bytes of text, too many to be read");
                return;
            }
            if (length) end_ += *length;
        }
        if (complete()) return;
    }
}

void Gd3Gatherer::Refuse(VgmInfo& info, std::string note)
{
    // Being done with no bytes is what makes Finish return early, so this note stays.
    info.tagNote = std::move(note);
    done_ = true;
    bytes_ = Bytes();
}

void Gd3Gatherer::Finish(SongInfo& song, VgmInfo& info)
{
    // Also stops a second call, as the first leaves no bytes behind.
    if (done_ && bytes_.empty()) return;
    done_ = true;
    Gd3Reading reading = ReadGd3Tag(bytes_);
    bytes_ = Bytes();
    if (!reading.problem.empty()) info.tagNote = reading.problem;
    if (!reading.tag) return;
    const Gd3Tag& tag = *reading.tag;
    const auto either = [](const std::string& english, const std::string& original) {
        return english.empty() ? original : english;
    };
    song.title = either(tag.trackEn(), tag.trackJp());
    song.game = either(tag.gameEn(), tag.gameJp());
    song.system = either(tag.systemEn(), tag.systemJp());
    song.author = either(tag.authorEn(), tag.authorJp());
    song.date = tag.date();
    song.dumper = tag.ripper();
    song.comment = tag.notes();
    // Moved last, because `tag` refers into it until here.
    info.tag = std::move(reading.tag);
}

} // namespace vorlane::vgm
