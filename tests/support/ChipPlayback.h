#pragma once

// The chip emulator (Game_Music_Emu), used as a black box: plays a composed log a frame at a
// time, for the tests that check our models of the chip against its sound.

#include <gme/gme.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vorlane::test {

// Plays `log` (GYM commands or a VGM file, by `type`) at `sampleRate` for up to `frames` frames
// of 1/60 s, handing `each` every frame's interleaved stereo samples with the frame's number; it
// stops early where the emulator fails.
inline void PlayFrames(gme_type_t type, const std::vector<std::uint8_t>& log, int sampleRate, int frames,
                       const std::function<void(int frame, std::span<const short> samples)>& each)
{
    Music_Emu* emu = gme_new_emu(type, sampleRate);
    if (emu == nullptr) return;
    EXPECT_EQ(gme_load_data(emu, log.data(), static_cast<long>(log.size())), nullptr);
    gme_ignore_silence(emu, 1);
    EXPECT_EQ(gme_start_track(emu, 0), nullptr);
    std::vector<short> samples(static_cast<std::size_t>(2 * (sampleRate / 60)));
    for (int frame = 0; frame < frames; ++frame) {
        if (gme_play(emu, static_cast<int>(samples.size()), samples.data()) != nullptr) break;
        each(frame, samples);
    }
    gme_delete(emu);
}

} // namespace vorlane::test
