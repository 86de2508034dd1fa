#pragma once

// The frames a VGM's samples are counted into: a write at sample s belongs to frame
// floor(s / samples per frame), and a frame lasts 44100 / rate samples, whole or not.

#include "formats/vgm/VgmCommands.h"
#include "formats/vgm/VgmFile.h"

#include <cmath>
#include <cstdint>

namespace vorlane::vgm {

class FrameClock {
public:
    void SetRate(double frameRate)
    {
        milli_ = static_cast<std::uint64_t>(std::llround(kVgmSampleRate * 1000.0 / frameRate));
        whole_ = milli_ % 1000 == 0 ? milli_ / 1000 : 0;
        nextBoundary = Boundary(1);
    }

    std::uint64_t FrameOf(std::uint64_t sample) const
    {
        return whole_ != 0 ? sample / whole_ : sample * 1000 / milli_;
    }
    // The sample frame `frame` starts at.
    std::uint64_t Boundary(std::uint64_t frame) const
    {
        return whole_ != 0 ? frame * whole_ : (frame * milli_ + 999) / 1000;
    }
    // The samples of a frame when they are a whole number, else 0.
    std::uint64_t whole() const { return whole_; }

    // `count` more frames handed over.
    void Passed(std::uint64_t count)
    {
        frames += count;
        nextBoundary = whole_ != 0 ? nextBoundary + count * whole_ : Boundary(frames + 1);
    }

    std::uint64_t frames = 0;       // handed over
    std::uint64_t nextBoundary = 0; // the sample the next frame starts at

private:
    // A frame lasts milli_ / 1000 samples; whole_ is that number when it is whole.
    std::uint64_t milli_ = kSamplesNtscFrame * 1000;
    std::uint64_t whole_ = kSamplesNtscFrame;
};

} // namespace vorlane::vgm
