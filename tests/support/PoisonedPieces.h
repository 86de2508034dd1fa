#pragma once

#include "stream/ChipWrites.h"
#include "vorlane/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorlane::test {

// Hands `input` over `piece` bytes at a time through one buffer, as a file reader does, and
// checks that no more than `mostCarried` bytes come back in front of a piece. The buffer past
// what a piece holds is filled with `poison`, a command byte, so that a walk reading beyond its
// piece, or keeping a view of an earlier one, sees commands that aren't in the input.
class PoisonedPieces {
public:
    PoisonedPieces(const std::vector<std::uint8_t>& input, std::size_t piece, std::size_t mostCarried,
                   std::uint8_t poison)
        : input_(input), piece_(piece), mostCarried_(mostCarried), poison_(poison),
          buffer_(kMaxCarry + piece)
    {
    }
    ByteView Next(ByteView carry)
    {
        EXPECT_LE(carry.size(), mostCarried_);
        if (!carry.empty()) std::memmove(buffer_.data(), carry.data(), carry.size());
        const std::size_t count = std::min(piece_, input_.size() - read_);
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(read_), count,
                    buffer_.begin() + static_cast<std::ptrdiff_t>(carry.size()));
        read_ += count;
        const std::size_t filled = carry.size() + count;
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(filled), buffer_.end(), poison_);
        return ByteView(buffer_.data(), filled);
    }

private:
    const std::vector<std::uint8_t>& input_;
    std::size_t piece_;
    std::size_t mostCarried_;
    std::uint8_t poison_;
    std::size_t read_ = 0;
    std::vector<std::uint8_t> buffer_;
};

} // namespace vorlane::test
