#pragma once

// The GD3 tag's bytes, gathered as the walk passes them (before or after the data), then read
// into the song's texts.

#include "formats/vgm/VgmSource.h"
#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace vorlane::vgm {

class Gd3Gatherer {
public:
    // The tag starts at `start` (0: the header gives none).
    void Expect(std::uint64_t start);

    bool done() const { return done_; }
    std::uint64_t start() const { return start_; }
    // As far as known: its header, then its texts.
    std::uint64_t end() const { return end_; }
    bool complete() const { return bytes_.size() == end_ - start_; }

    // Gathers the bytes of the tag among the `count` at `position`, which follow those seen
    // before; a length past belief ends the tag with a note in `info`.
    void Absorb(std::uint64_t position, const std::uint8_t* bytes, std::size_t count,
                VgmInfo& info);
    // No tag after all, for the reason `note` gives.
    void Refuse(VgmInfo& info, std::string note);
    // Reads what was gathered into the song and `info`.
    void Finish(SongInfo& song, VgmInfo& info);

private:
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    bool lengthKnown_ = false;
    bool done_ = true;
    Bytes bytes_;
};

} // namespace vorlane::vgm
