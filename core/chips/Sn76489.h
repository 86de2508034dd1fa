#pragma once

// Facts of the SN76489 PSG, the console's second sound chip: three square-wave tone voices and
// a noise voice, written one byte at a time; the register map, then accessors over the bytes.

#include <cstddef>
#include <cstdint>

namespace vorlane::sn76489 {

// The register map. Every register belongs to a voice (0-2 tones, 3 noise); a latch byte
// chooses one and writes its low bits, data bytes then go on writing it until the next latch.
//
//   Latch  1vvrdddd  voice v; r: 1 the attenuation, 0 the tone period (the noise register for
//                    voice 3); d: the register's low four bits
//   Data   0-dddddd  a tone period's high six bits; the low four bits of an attenuation or of
//                    the noise register
//
//   Tone period   10 bits, N: the voice plays clock / (32 N); N = 0 is silent here
//   Attenuation   ----xxxx  2 dB a step; 15 is off
//   Noise         -----x--  white noise, else periodic
//                 ------xx  shift rate: clock / 512, / 1024, / 2048, or tone voice 2's rate

// The console feeds it its CPU clock.
constexpr double kNtscClockHz = 3579545.0;
constexpr double kPalClockHz = 3546893.0;

constexpr std::size_t kToneVoices = 3;
constexpr std::uint8_t kNoiseVoice = 3;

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
constexpr std::uint8_t kNoiseRateBits = 0x03;
constexpr std::uint8_t kNoiseRateOfTone = 3; // the noise follows tone voice 2's period

constexpr std::uint8_t kSilent = 15; // the attenuation that switches a voice off
constexpr double kStepDb = 2.0;      // one attenuation step

// A byte written: whether it latches, and if so the voice and register it chooses.
constexpr bool IsLatch(std::uint8_t byte) { return (byte & kLatchBit) != 0; }
constexpr std::uint8_t LatchedVoice(std::uint8_t latch) { return latch >> kVoiceShift & kVoiceBits; }
constexpr bool LatchesAttenuation(std::uint8_t latch) { return (latch & kVolumeBit) != 0; }

// A tone period with a byte's bits written: the low four from a latch, the high six from data.
constexpr std::uint16_t WithLowFour(std::uint16_t period, std::uint8_t byte)
{
    return static_cast<std::uint16_t>((period & kToneHighMask) | (byte & kLowFour));
}
constexpr std::uint16_t WithHighSix(std::uint16_t period, std::uint8_t byte)
{
    return static_cast<std::uint16_t>((period & kToneLowMask) | (byte & kHighSix) << 4);
}
constexpr std::uint8_t Attenuation(std::uint8_t byte) { return byte & kLowFour; }
constexpr std::uint8_t NoiseOf(std::uint8_t byte) { return byte & kNoiseBits; }

constexpr bool WhiteNoise(std::uint8_t noise) { return (noise & kWhiteNoiseBit) != 0; }
constexpr std::uint8_t NoiseRate(std::uint8_t noise) { return noise & kNoiseRateBits; }

// A tone's frequency: clock / (32 N), for a period N above 0.
constexpr double FrequencyHz(std::uint16_t period, double clockHz)
{
    return clockHz / (32.0 * period);
}

} // namespace vorlane::sn76489
