#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vorlane {

// The YM2612's sample output: while register 0x2B has bit 7 set, FM channel 6 is replaced by the
// 8-bit samples the driver writes to 0x2A, which is how drums are played.

// One drum hit: a burst of samples, from its first frame to the frame after its last, the drum
// note its sample sounds as and how loud it sounds (mix::DacLevelDb of its DrumSound::hitRms).
struct DacHit {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint8_t note = 36;
    double levelDb = 0.0;
    bool operator==(const DacHit&) const = default;
};

// Finds drum hits in the sample writes and tells each hit's drum by its sample. Only samples
// written while the DAC is on are heard. Samples move in a frame where they spread over more
// than two steps. A hit begins with the first sample more than two steps from the level its
// frame began at (after two frames without samples, the middle level 0x80), after at least two
// frames in which the samples didn't move (none written, or a driver holding its rest level); a
// single such frame inside a hit doesn't split it. Many drivers play one sample straight after
// the other with no such pause, so a hit also begins inside another, two frames or more after
// that one began: where a frame's samples spread more than twice as far as the hit's last
// moving frame's (and at least a quarter as far as its widest frame's), or where the first 32
// samples of another sample heard before (one that moves) come again. Each hit's sample is known
// by its first 256 samples (and its length, when shorter or cut short by the next), so the same
// sample is always the same drum at the same level; the drum and the level come from how the
// sample sounds (DrumKit.h), at the rate the driver plays it: the most samples it writes in a
// frame.
class DacDetector {
public:
    explicit DacDetector(double frameRate = 60.0) : frameRate_(frameRate) {}

    // A port-0 register write during frame `frame` (frames never go back).
    void Write(std::uint32_t frame, std::uint8_t reg, std::uint8_t data);

    // `count` sample writes (0x2A) in a row during frame `frame`, sample i at at[3 * i].
    void Samples(std::uint32_t frame, const std::uint8_t* at, std::size_t count);

    // Whether FM channel 6 is given to the DAC right now.
    bool enabled() const { return enabled_; }

    // The hits found, the last one closed.
    std::vector<DacHit> Finish();

    // How many samples of a hit identify its sample, and how many are listened to.
    static constexpr std::size_t kIdentifying = 256;
    static constexpr std::size_t kListened = 8192;
    // How many first samples of a sample find it again inside a stream.
    static constexpr std::size_t kStartSamples = 32;

private:
    static constexpr std::uint32_t kQuietFramesBeforeHit = 2;
    static constexpr std::uint32_t kFramesBeforeNextHit = 2; // a hit lasts this long before another begins in it
    static constexpr int kStill = 2; // samples this near the one before don't move

    void StartFrame(std::uint32_t frame);
    void EndFrame(); // the frame samples came in last is over
    void StartHit(std::uint32_t frame);
    void CloseHit(std::uint32_t end);
    std::uint64_t Identity() const;
    // A hit begins inside the one being heard: its first `carried` samples are the last heard.
    void NextHit(std::uint32_t start, std::size_t carried);
    // Whether the last kStartSamples samples are the start of a sample heard before.
    bool AKnownStart() const;
    // Keeps the start of the hit being heard, once it has kStartSamples samples.
    void KeepStart();

    double frameRate_;
    bool enabled_ = false;
    std::uint8_t previous_ = 0x80;  // the last sample heard
    std::uint32_t lastHeardFrame_ = 0;
    bool heardAny_ = false;

    // The frame samples are coming in.
    std::uint32_t frame_ = 0;
    std::uint32_t frameBefore_ = 0; // the frame samples came in before it
    std::size_t frameSamples_ = 0;
    bool frameMoved_ = false;
    std::uint8_t frameLow_ = 0xFF; // the lowest and highest sample of the frame in a hit
    std::uint8_t frameHigh_ = 0;
    std::uint8_t rest_ = 0x80;     // the level the frame began at

    // The hit being heard.
    bool inHit_ = false;
    std::uint32_t lastMovingFrame_ = 0;
    std::vector<std::uint8_t> listened_; // its first samples
    bool cut_ = false;                   // the next one cut it short
    std::uint64_t total_ = 0;            // samples in all
    std::size_t mostInAFrame_ = 0;       // in a frame after the hit's first

    int lastSpread_ = 0;                 // how far the samples of the hit's last moving frame spread
    std::uint8_t lastLow_ = 0;           // ... from where to where
    std::uint8_t lastHigh_ = 0xFF;
    std::size_t beyondLast_ = 0;         // the first sample of this frame beyond them
    int widestSpread_ = 0;               // ... and of its widest frame before this one

    // The last kStartSamples samples heard in hits, the oldest at recentAt_, and their hash.
    std::array<std::uint8_t, kStartSamples> recent_{};
    std::size_t recentAt_ = 0;
    std::uint64_t recentHash_ = 0;
    // The starts of the samples heard, by their hash; a bit for each hash's low bits tells most
    // samples that start nothing at a glance.
    std::unordered_map<std::uint64_t, std::array<std::uint8_t, kStartSamples>> starts_;
    std::vector<std::uint64_t> startBits_;

    std::size_t songMostInAFrame_ = 0;   // over every hit's frames after its first
    struct Drum {
        std::uint8_t note = 36;
        double levelDb = 0.0;
    };
    std::unordered_map<std::uint64_t, Drum> drums_; // sample -> its drum
    std::vector<DacHit> hits_;
};

} // namespace vorlane
