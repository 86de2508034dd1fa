#include "faithful/DacDetector.h"

#include "chips/Ym2612.h"
#include "faithful/DrumKit.h"
#include "faithful/Mix.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vorlane {

namespace {

constexpr std::uint32_t kFramesForRate = 3; // a hit this long has a whole frame of samples
constexpr std::uint8_t kRestLevel = 0x80;

} // namespace

void DacDetector::Write(std::uint32_t frame, std::uint8_t reg, std::uint8_t data)
{
    if (reg == ym2612::kRegDacEnable) {
        enabled_ = (data & ym2612::kDacEnableBit) != 0;
        return;
    }
    if (reg == ym2612::kRegDacSample) Samples(frame, &data, 1);
}

void DacDetector::StartFrame(std::uint32_t frame)
{
    if (inHit_) {
        if (frameMoved_) lastMovingFrame_ = frame_;
        if (frame - lastMovingFrame_ > kQuietFramesBeforeHit) CloseHit();
    }
    frame_ = frame;
    frameSamples_ = 0;
    frameMoved_ = false;
    frameLow_ = 0xFF;
    frameHigh_ = 0;
    rest_ = previous_;
}

void DacDetector::StartHit(std::uint32_t frame)
{
    inHit_ = true;
    lastMovingFrame_ = frame;
    frameMoved_ = true;
    frameSamples_ = 0; // the first frame's samples before the hit are no part of it
    frameLow_ = 0xFF;
    frameHigh_ = 0;
    listened_.clear();
    identified_ = false;
    total_ = 0;
    mostInAFrame_ = 0;
    hits_.push_back({frame, frame + 1, 36});
}

std::uint64_t DacDetector::Identity() const
{
    std::uint64_t hash = 0xCBF29CE484222325u; // FNV-1a
    const std::size_t first = std::min(listened_.size(), kIdentifying);
    for (std::size_t i = 0; i < first; ++i) hash = (hash ^ listened_[i]) * 0x100000001B3u;
    if (total_ < kIdentifying) hash = (hash ^ total_) * 0x100000001B3u;
    return hash;
}

void DacDetector::CloseHit()
{
    inHit_ = false;
    DacHit& hit = hits_.back();
    hit.end = lastMovingFrame_ + 1;
    if (!identified_) identity_ = Identity();
    const auto known = drums_.find(identity_);
    if (known != drums_.end()) {
        hit.note = known->second.note;
        hit.levelDb = known->second.levelDb;
        return;
    }
    // The rate the driver plays at: the most samples of a frame after the hit's first, which
    // are whole frames in a hit of three frames or more; for a shorter hit what longer ones
    // showed, where there were any.
    const bool long_ = hit.end - hit.start >= kFramesForRate;
    if (long_) songMostInAFrame_ = std::max(songMostInAFrame_, mostInAFrame_);
    std::size_t perFrame = long_ || songMostInAFrame_ == 0 ? mostInAFrame_ : songMostInAFrame_;
    if (perFrame == 0) perFrame = static_cast<std::size_t>(total_);
    const DrumSound sound = ListenToDrum(listened_, static_cast<std::size_t>(total_),
                                         static_cast<double>(perFrame) * frameRate_);
    hit.note = DrumNoteFor(sound);
    hit.levelDb = mix::DacLevelDb(sound.hitRms);
    drums_.emplace(identity_, Drum{hit.note, hit.levelDb});
}

void DacDetector::Samples(std::uint32_t frame, const std::uint8_t* at, std::size_t count)
{
    if (!enabled_ || count == 0) return;
    // After two frames without samples the DAC is taken to rest at its middle, so that a sample
    // begins at the same place whatever the last one ended on.
    if (!heardAny_ || frame - lastHeardFrame_ > kQuietFramesBeforeHit) previous_ = kRestLevel;
    if (frame != frame_ || !heardAny_) StartFrame(frame);
    heardAny_ = true;
    lastHeardFrame_ = frame;
    std::size_t i = 0;
    if (!inHit_) {
        // At rest: a hit begins with the first sample that leaves the level the frame began at.
        while (i < count && std::abs(at[3 * i] - rest_) <= kStill) ++i;
        if (i == count) {
            previous_ = at[3 * (count - 1)];
            return;
        }
        StartHit(frame);
    }
    for (; i < count; ++i) {
        const std::uint8_t sample = at[3 * i];
        // The frame moves when its samples spread more than a still level does.
        frameLow_ = std::min(frameLow_, sample);
        frameHigh_ = std::max(frameHigh_, sample);
        if (frameHigh_ - frameLow_ > kStill) frameMoved_ = true;
        ++frameSamples_;
        ++total_;
        if (identified_ || listened_.size() >= kListened) {
            // Nothing more to listen to in this frame: the rest only counts.
            if (frameMoved_) {
                const std::size_t rest = count - i - 1;
                frameSamples_ += rest;
                total_ += rest;
                break;
            }
            continue;
        }
        listened_.push_back(sample);
        if (listened_.size() == kIdentifying) {
            identity_ = Identity();
            identified_ = drums_.count(identity_) != 0;
        }
    }
    previous_ = at[3 * (count - 1)];
    if (frame_ == hits_.back().start) return; // the first frame of a hit may begin late
    mostInAFrame_ = std::max(mostInAFrame_, frameSamples_);
}

std::vector<DacHit> DacDetector::Finish()
{
    if (inHit_) {
        if (frameMoved_) lastMovingFrame_ = frame_;
        CloseHit();
    }
    return std::move(hits_);
}

} // namespace vorlane
