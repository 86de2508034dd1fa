#pragma once

// The bytes of a VGM at hand as the walk goes: a piece of the input, with the bytes not yet
// walked carried in front of the next, and their places in the file.

#include "stream/ChipWrites.h"
#include "vorlane/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace vorlane::vgm {

class VgmInput {
public:
    explicit VgmInput(NextChunk next) : next_(std::move(next)) {}

    // The bytes at hand: [in, end) are still to walk, begin sits at file position `beginPos`.
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    const std::uint8_t* in = nullptr;
    std::uint64_t beginPos = 0;
    bool ended = false;

    std::uint64_t PosOf(const std::uint8_t* at) const
    {
        return beginPos + static_cast<std::uint64_t>(at - begin);
    }
    std::size_t left() const { return static_cast<std::size_t>(end - in); }

    // The first bytes, as many as `wanted` says they need (it is asked again as more arrive),
    // in one piece: the first one where it holds them, else gathered. They are at hand after.
    template <typename Wanted>
    ByteView Head(Wanted wanted)
    {
        ByteView first = next_({});
        if (first.size() < wanted(first)) {
            head_.assign(first.begin(), first.end());
            ended = first.empty();
            while (!ended && head_.size() < wanted(ByteView(head_))) {
                const ByteView more = next_({});
                if (more.empty()) {
                    ended = true;
                    break;
                }
                head_.insert(head_.end(), more.begin(), more.end());
            }
            first = ByteView(head_);
        }
        begin = in = first.data();
        end = first.data() + first.size();
        beginPos = 0;
        return first;
    }

    // The next piece, with the bytes not yet walked in front. False at the end of the input.
    bool Pull()
    {
        if (ended) return false;
        const std::uint64_t position = PosOf(in);
        const ByteView carry(in, left());
        const ByteView piece = next_(carry);
        begin = in = piece.data();
        end = piece.data() + piece.size();
        beginPos = position;
        if (piece.size() == carry.size()) ended = true;
        return !ended;
    }

    // At least `bytes` (at most kMaxCarry) at hand, unless the input ends first.
    bool Ensure(std::size_t bytes)
    {
        while (left() < bytes) {
            if (!Pull()) return false;
        }
        return true;
    }

    // Reads the rest of the input, as a whole file would be read.
    void Drain()
    {
        if (ended) return;
        ended = true;
        while (!next_({}).empty()) {
        }
    }

private:
    NextChunk next_;
    Bytes head_;
};

} // namespace vorlane::vgm
