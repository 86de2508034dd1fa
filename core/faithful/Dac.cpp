#include "Dac.h"

#include <utility>

namespace vorlane {

namespace {
constexpr std::uint8_t kDacEnableBit = 0x80;
}

void DacDetector::Write(std::uint32_t frame, std::uint8_t reg, std::uint8_t data)
{
    if (reg == kDacEnableRegister) {
        enabled_ = (data & kDacEnableBit) != 0;
        return;
    }
    if (reg != kDacSampleRegister || !enabled_) return;
    // A new hit needs kQuietFramesBeforeHit frames between the last sample and this one.
    if (inBurst_ && frame - lastSampleFrame_ <= kQuietFramesBeforeHit) {
        hits_.back().end = frame + 1;
    } else {
        hits_.push_back({frame, frame + 1});
        inBurst_ = true;
    }
    lastSampleFrame_ = frame;
}

std::vector<DacHit> DacDetector::Finish()
{
    inBurst_ = false;
    return std::move(hits_);
}

} // namespace vorlane
