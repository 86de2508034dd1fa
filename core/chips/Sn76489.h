#pragma once

// Facts of the SN76489 PSG, the console's second sound chip: three square-wave tone voices and
// a noise voice, written one byte at a time.

#include <cstddef>
#include <cstdint>

namespace vorlane::sn76489 {

// The console feeds it its CPU clock.
constexpr double kNtscClockHz = 3579545.0;
constexpr double kPalClockHz = 3546893.0;

constexpr std::size_t kToneVoices = 3;
constexpr std::uint8_t kNoiseVoice = 3;

// A byte with bit 7 set latches a voice (bits 5-6) and a register (bit 4: attenuation, else
// tone or noise) and writes the low four bits; a byte with bit 7 clear writes the rest.
constexpr std::uint8_t kLatchBit = 0x80;
constexpr std::uint8_t kVolumeBit = 0x10;
constexpr unsigned kVoiceShift = 5;
constexpr std::uint8_t kVoiceBits = 0x03;
constexpr std::uint8_t kLowFour = 0x0F;
constexpr std::uint8_t kHighSix = 0x3F;
constexpr std::uint16_t kToneLowMask = 0x00F;
constexpr std::uint16_t kToneHighMask = 0x3F0;
constexpr std::uint8_t kNoiseBits = 0x07;
constexpr std::uint8_t kWhiteNoiseBit = 0x04; // else periodic noise

constexpr std::uint8_t kSilent = 15; // the attenuation that switches a voice off
constexpr double kStepDb = 2.0;      // one attenuation step

// A tone's frequency: clock / (32 N), for a period N above 0.
constexpr double FrequencyHz(std::uint16_t period, double clockHz)
{
    return clockHz / (32.0 * period);
}

} // namespace vorlane::sn76489
