#pragma once

#include <array>
#include <cstdint>

namespace vorlane {

// How loud a channel's operators play together, in dB against one carrier alone at full level
// (a sine at total level 0). Summing the carriers' levels is not enough on real patches:
// - a modulator moves its carriers' phase, and the sound's power goes with how that phase
//   sweeps: a carrier modulated by a sine swings about 3 dB each way as the modulator's level
//   rises, one modulated by an operator on heavy feedback can lose 8 dB, and two carriers at
//   one multiple stop adding their amplitudes once one of them is modulated;
// - the channel's output stops at the peak of one full-level sine, so carriers in phase that
//   sum past it are clipped (four at full level play 2.5 dB up, not 12).
// So the operators are played as ideal sines for a period or a few of the note, at the chip's
// own sample rate where feedback makes that count, and the carriers' sum measured. Envelopes are
// left out: the levels are the total levels of the operators heard (127 for one not heard).
struct OperatorsPlayed {
    std::uint8_t algorithm = 0;
    std::uint8_t feedback = 0;
    std::array<std::uint8_t, 4> levels{};    // total levels, operators 1-4
    std::array<std::uint8_t, 4> multiples{}; // 0 is a half
    double samplesPerPeriod = 128;           // the chip's samples in one period of the F-number's frequency
};

// How each pair of carriers sounds together: twice the mean of the product of their waveforms,
// each at full level (1 for a carrier with itself unmodulated, 0 for two at different
// multiples). A patch's power is the sum over pairs of that times their amplitudes, whatever the
// carriers' levels: what a driver changes from note to note.
using CarrierLikeness = std::array<double, 16>; // [4 x first + second], operators 0-3

// The loudness of a patch: from its likeness while its carriers can't sum past the clip, else
// played whole and clipped.
double PlayedLoudnessDb(const OperatorsPlayed& played);

// A few values by 58-bit key, in a table of `Slots` (a power of two) that never holds more than
// three eighths of them: a lookup for every patch a channel changes to, so a cheap one, and
// most of them miss once the table is full.
template <typename Value, std::size_t Slots>
class KeyedMemo {
public:
    static constexpr std::size_t kMost = Slots / 8 * 3;

    const Value* Find(std::uint64_t key) const
    {
        for (std::size_t at = Slot(key);; at = (at + 1) & (Slots - 1)) {
            if (keys_[at] == key) return &values_[at];
            if (keys_[at] == kEmpty) return nullptr;
        }
    }
    bool Full() const { return count_ >= kMost; }
    // A key not there yet, unless Full().
    const Value& Add(std::uint64_t key, const Value& value)
    {
        std::size_t at = Slot(key);
        while (keys_[at] != kEmpty) at = (at + 1) & (Slots - 1);
        keys_[at] = key;
        values_[at] = value;
        ++count_;
        return values_[at];
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0}; // no key sets the top bits
    static std::size_t Slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (Slots - 1); }

    std::array<std::uint64_t, Slots> keys_ = [] {
        std::array<std::uint64_t, Slots> keys{};
        keys.fill(kEmpty);
        return keys;
    }();
    std::array<Value, Slots> values_{};
    std::size_t count_ = 0;
};

// The same, remembered by what sets the likeness (the algorithm, the multiples, the modulators'
// levels, and with feedback operator 1's and the pitch in quarter octaves), and where the
// carriers can reach the clip by the whole patch: a song plays few. A log of more of either than
// the memo holds, which no music is, hears the rest as their levels sum, so that no log costs
// more than that.
class LoudnessMemo {
public:
    // The operators played, in 64 bits (never 0): the key they are remembered by. The pitch
    // comes as log2 of the chip's samples a period (played.samplesPerPeriod is not read).
    static std::uint64_t KeyOf(const OperatorsPlayed& played, double log2SamplesPerPeriod);

    // How much louder (in dB) the patch of `key` plays than its carriers' levels summed (those
    // at one multiple adding their amplitudes, the others their power) give: 0 for one heard
    // as that sum.
    double GainDb(std::uint64_t key);

    KeyedMemo<CarrierLikeness, 512> timbres_; // patches below the clip, by their likeness's key
    KeyedMemo<double, 128> clipped_;          // the gains of patches whose carriers reach it
};

} // namespace vorlane
