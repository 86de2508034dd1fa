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
// A frame whose samples spread this many times as far as the hit's last moving frame's begins a
// hit, if they spread at least 1 / kWidestShare as far as its widest frame's and more than kLeast.
constexpr int kJump = 2;
constexpr int kWidestShare = 4;
constexpr int kLeast = 8;
// The start of a sample that moves this far is looked for inside the hits after it.
constexpr int kMovingStart = 32;

// A polynomial hash of the last samples, rolled one sample at a time.
constexpr std::uint64_t kHashBase = 0x100000001B3u;
constexpr std::uint64_t kHashBaseToTheWindow = [] {
    std::uint64_t power = 1;
    for (std::size_t i = 0; i < DacDetector::kStartSamples; ++i) power *= kHashBase;
    return power;
}();
constexpr std::size_t kStartBits = 1u << 16;
constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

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
        EndFrame();
        if (frame - lastMovingFrame_ > kQuietFramesBeforeHit) CloseHit(lastMovingFrame_ + 1);
    }
    frameBefore_ = frame_;
    frame_ = frame;
    frameSamples_ = 0;
    frameMoved_ = false;
    frameLow_ = 0xFF;
    frameHigh_ = 0;
    beyondLast_ = kNowhere;
    rest_ = previous_;
}

void DacDetector::EndFrame()
{
    // The first frame of a hit may begin late.
    if (frame_ != hits_.back().start) mostInAFrame_ = std::max(mostInAFrame_, frameSamples_);
    // A frame that holds still is a hiccup of the hit, as is one without samples.
    if (!frameMoved_) return;
    lastMovingFrame_ = frame_;
    lastLow_ = frameLow_;
    lastHigh_ = frameHigh_;
    lastSpread_ = frameHigh_ - frameLow_;
    widestSpread_ = std::max(widestSpread_, lastSpread_);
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
    cut_ = false;
    total_ = 0;
    mostInAFrame_ = 0;
    beyondLast_ = kNowhere;
    lastLow_ = 0;
    lastHigh_ = 0xFF;
    lastSpread_ = 0;
    widestSpread_ = 0;
    hits_.push_back({frame, frame + 1, 36});
}

void DacDetector::NextHit(std::uint32_t start, std::size_t carried)
{
    // The samples carried over are the new hit's, not the old one's.
    const std::size_t inFrame = std::min(carried, frameSamples_ + 1);
    total_ -= carried - 1;
    if (listened_.size() > total_) listened_.resize(static_cast<std::size_t>(total_));
    cut_ = true;
    CloseHit(start);
    StartHit(start);
    lastMovingFrame_ = frame_;
    for (std::size_t i = kStartSamples - carried; i < kStartSamples; ++i) {
        const std::uint8_t sample = recent_[(recentAt_ + i) % kStartSamples];
        listened_.push_back(sample);
        if (i + inFrame >= kStartSamples) {
            frameLow_ = std::min(frameLow_, sample);
            frameHigh_ = std::max(frameHigh_, sample);
        }
    }
    // The newest sample is counted by the caller.
    total_ = carried - 1;
    frameSamples_ = inFrame - 1;
    listened_.pop_back();
}

bool DacDetector::AKnownStart() const
{
    const std::size_t bit = recentHash_ % kStartBits;
    if (startBits_.empty() || (startBits_[bit / 64] >> (bit % 64) & 1u) == 0) return false;
    const auto known = starts_.find(recentHash_);
    if (known == starts_.end()) return false;
    for (std::size_t i = 0; i < kStartSamples; ++i) {
        if (known->second[i] != recent_[(recentAt_ + i) % kStartSamples]) return false;
    }
    // The hit's own start come again is a sample that repeats itself (a loop, a buzz), not a
    // new hit: one that begins again after a while sounds louder first, as a new hit.
    return !std::equal(known->second.begin(), known->second.end(), listened_.begin());
}

std::uint64_t DacDetector::Identity() const
{
    std::uint64_t hash = 0xCBF29CE484222325u; // FNV-1a
    const std::size_t first = std::min(listened_.size(), kIdentifying);
    for (std::size_t i = 0; i < first; ++i) hash = (hash ^ listened_[i]) * 0x100000001B3u;
    // A sample cut short by the next is heard for as long as it plays.
    if (total_ < kIdentifying || cut_) hash = (hash ^ total_) * 0x100000001B3u;
    return hash;
}

void DacDetector::CloseHit(std::uint32_t end)
{
    inHit_ = false;
    DacHit& hit = hits_.back();
    hit.end = end;
    const std::uint64_t identity = Identity();
    const auto known = drums_.find(identity);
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
    drums_.emplace(identity, Drum{hit.note, hit.levelDb});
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
        const std::uint8_t out = recent_[recentAt_];
        recent_[recentAt_] = sample;
        recentAt_ = (recentAt_ + 1) % kStartSamples;
        recentHash_ = recentHash_ * kHashBase + sample - out * kHashBaseToTheWindow;
        // The frame moves when its samples spread more than a still level does.
        frameLow_ = std::min(frameLow_, sample);
        frameHigh_ = std::max(frameHigh_, sample);
        const int spread = frameHigh_ - frameLow_;
        if (spread > kStill) frameMoved_ = true;
        if (beyondLast_ == kNowhere && (sample < lastLow_ || sample > lastHigh_)) beyondLast_ = frameSamples_;
        if (frame_ >= hits_.back().start + kFramesBeforeNextHit) {
            if (spread > kJump * lastSpread_ && spread * kWidestShare >= widestSpread_ && spread > kLeast) {
                // The new sample begins where the frame first leaves the range the last one rang in.
                const std::size_t carried = beyondLast_ == kNowhere ? 1 : frameSamples_ + 1 - beyondLast_;
                NextHit(frame_, std::min(kStartSamples, carried));
            } else if (total_ >= kStartSamples && AKnownStart()) {
                // The start may lie in the frame before, unless that is the hit's first.
                const bool before = frameSamples_ + 1 < kStartSamples && frameBefore_ > hits_.back().start;
                NextHit(before ? frameBefore_ : frame_, kStartSamples);
            }
        }
        ++frameSamples_;
        ++total_;
        if (listened_.size() < kListened) listened_.push_back(sample);
        if (total_ == kStartSamples) KeepStart();
    }
    previous_ = at[3 * (count - 1)];
}

void DacDetector::KeepStart()
{
    const auto [low, high] = std::minmax_element(listened_.begin(), listened_.begin() + kStartSamples);
    if (*high - *low < kMovingStart) return;
    std::array<std::uint8_t, kStartSamples> start{};
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < kStartSamples; ++i) {
        start[i] = listened_[i];
        hash = hash * kHashBase + start[i];
    }
    if (startBits_.empty()) startBits_.assign(kStartBits / 64, 0);
    startBits_[hash % kStartBits / 64] |= std::uint64_t{1} << (hash % kStartBits % 64);
    starts_.emplace(hash, start);
}

std::vector<DacHit> DacDetector::Finish()
{
    if (inHit_) {
        EndFrame();
        CloseHit(lastMovingFrame_ + 1);
    }
    return std::move(hits_);
}

} // namespace vorlane
