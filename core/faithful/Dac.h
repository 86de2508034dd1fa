#pragma once

#include <cstdint>
#include <vector>

namespace vorlane {

// The YM2612's sample output: while register 0x2B has bit 7 set, FM channel 6 is replaced by the
// 8-bit samples the driver writes to 0x2A, which is how drums are played.
constexpr std::uint8_t kDacSampleRegister = 0x2A;
constexpr std::uint8_t kDacEnableRegister = 0x2B;

// One drum hit: a burst of sample writes, from its first frame to the frame after its last.
struct DacHit {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const DacHit&) const = default;
};

// Finds drum hits in the sample writes. Only writes while the DAC is on are heard; a burst of
// them that begins after at least two frames without any is a new hit, so the one-frame gaps a
// driver leaves inside a sample don't split it.
class DacDetector {
public:
    // A port-0 register write during frame `frame` (frames never go back).
    void Write(std::uint32_t frame, std::uint8_t reg, std::uint8_t data);

    // Whether FM channel 6 is given to the DAC right now.
    bool enabled() const { return enabled_; }

    // The hits found, the last one closed.
    std::vector<DacHit> Finish();

private:
    static constexpr std::uint32_t kQuietFramesBeforeHit = 2;
    bool enabled_ = false;
    bool inBurst_ = false;
    std::uint32_t lastSampleFrame_ = 0;
    std::vector<DacHit> hits_;
};

} // namespace vorlane
