#pragma once

#include "vorlane/FaithfulOptions.h"
#include "faithful/FmMarks.h"
#include "faithful/ThirdChannelModeRegs.h"
#include "faithful/VoiceTrack.h"
#include "vorlane/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorlane {

// The six FM channels by channel index (0-2 port 0, 4-6 port 1), and their track names.
constexpr std::array<std::uint8_t, 6> kFmChannels = {0, 1, 2, 4, 5, 6};

// What the operators of a channel make heard, for a set of keyed operators.
struct FmHearing {
    bool audible = false;  // an output is on and a keyed carrier sounds
    double multiple = 1.0; // the heard pitch is the F-number's frequency times this
    int loudestLevel = 0;  // total level of the loudest carrier that sounds
};

// The YM2612's registers as the faithful conversion follows them: which operators are keyed on,
// each channel's frequency and patch, and what changed in a frame; an FmEar hears a channel from
// what it holds. A register the log never wrote holds the value that lets a channel sound (both
// outputs on, attack rate 31, release rate 15, multiple 1; levels 0): logs often start after the
// driver set its patches.
class FmChip {
public:
    // A patch: 7 groups of 4 operator registers, then feedback and algorithm.
    static constexpr std::size_t kPatchBytes = 29;
    using PatchBytes = std::array<std::uint8_t, kPatchBytes>;
    static constexpr std::size_t kLiveStride = fm_marks::kLiveStride;
    static_assert(fm_marks::kAlgorithmByte == kPatchBytes - 1);
    // Whether two patches are the same, eight bytes at a time (the last eight overlapping the
    // third): patches are compared at every frame heard and every patch looked up, and a
    // library's compare of 29 bytes is a call.
    static bool SamePatch(const PatchBytes& a, const PatchBytes& b)
    {
        static_assert(kPatchBytes > 24 && kPatchBytes <= 32);
        std::uint64_t differ = 0;
        for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{16}, kPatchBytes - 8}) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a.data() + at, 8);
            std::memcpy(&y, b.data() + at, 8);
            differ |= x ^ y;
        }
        return differ == 0;
    }

    explicit FmChip(const FaithfulOptions& options);

    // What hearing a channel at a frame's end needs of the chip, copied out of it (TakeChannel)
    // so that an FmEar may hear it on another thread while the chip takes the next writes.
    struct ChannelFrame {
        PatchBytes live{};           // the patch as the registers hold it (the bits the chip uses)
        std::uint16_t fnum = 0;
        std::uint8_t block = 0;
        std::uint8_t keyBits = 0;    // operator key bits 4-7 of register 0x28
        std::uint8_t attackKeys = 0; // the key bits of this frame's latest attack
        std::uint8_t stereo = 0;     // register 0xB4-0xB6
        bool restarted = false;      // an attack began in this frame
        bool stereoWritten = false;  // the log has set the stereo register
        bool patchWritten = true;    // a patch register was written since the patch was last taken
        SpecialFrame special;        // of channel index 2 only (kSpecialChannel)
        std::uint8_t lfo = 0;        // register 0x22
        std::uint32_t lfoSince = 0;  // the frame the LFO was last switched on in
    };

    // One register write of the log, command 0x01 (port 0) or 0x02 (port 1).
    void Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data)
    {
        regs_[port][reg] = data;
        // Most writes are to operator registers, in no order a branch could foresee: their
        // marks are set without one, and so is the byte of the patch (a spare one for other
        // registers).
        const fm_marks::RegisterMarks& marks = fm_marks::kMarks[port][reg];
        live_[marks.liveAt] = data & marks.liveBits;
        changed_ |= marks.changed;
        patchWritten_ |= marks.patch;
        stereoWritten_ |= marks.stereo;
        if (marks.special != fm_marks::Special::None) WriteSpecial(port, reg, data, marks.special);
    }

    // A bit for each channel index (0-2, 4-6) of which anything changed since it was last taken.
    std::uint8_t ChangedChannels() const { return changed_; }

    // The channel at the end of the current frame, for its FmEar, into `into`. Call it once a
    // frame at most, then EndFrame before the next frame's writes.
    void TakeChannel(std::uint8_t channel, ChannelFrame& into);

    // The frame is over: attacks of this frame are no longer new.
    void EndFrame();

    // Frame `frame` ends: an LFO switched on in it counts from there. Call it before its
    // TakeChannel.
    void StampLfo(std::uint32_t frame)
    {
        if (!lfoSwitchedOn_) return;
        lfoSince_ = frame;
        lfoSwitchedOn_ = false;
    }
    // The last value written to a register of a port (or the value it is taken to hold).
    std::uint8_t Register(std::uint8_t port, std::uint8_t reg) const { return regs_[port][reg]; }

private:
    struct Channel {
        std::uint16_t fnum = 0; // as the chip holds it: the high byte takes effect with the low
        std::uint8_t block = 0;
        std::uint8_t keyBits = 0;    // operator key bits 4-7 of register 0x28
        std::uint8_t attackKeys = 0; // the key bits of this frame's latest attack
        bool restarted = false;
    };

    Channel& At(std::uint8_t channel) { return channels_[channel]; }
    bool Keyed(std::uint8_t channel) const;
    void WriteKey(std::uint8_t data);
    void WriteSpecial(std::uint8_t port, std::uint8_t reg, std::uint8_t data, fm_marks::Special special);

    bool patches_; // key-ons take their patch (FaithfulOptions::patches)
    std::array<std::array<std::uint8_t, 256>, 2> regs_{};
    std::uint8_t changed_ = 0;        // bit per channel index
    std::uint8_t stereoWritten_ = 0;  // bit per channel index: no Pan before the log sets it
    std::uint8_t patchWritten_ = 0xFF; // bit per channel index: a patch register written since
                                       // the channel's patch was last taken
    std::array<Channel, 8> channels_{};
    // The patch of each channel index as its registers hold it now, kept up at every write so
    // that a key-on's patch is a copy; the last byte takes the writes to other registers.
    std::array<std::uint8_t, 8 * kLiveStride> live_{};
    std::uint8_t latchedHigh_ = 0; // one latch for the chip's 0xA4-0xA6
    bool restartedAny_ = false;    // a channel's restarted is set, or an operator's key rose
    SpecialModeRegs special_;      // the third channel's
    std::uint8_t lfo_ = 0;         // register 0x22, the bits the chip uses
    bool lfoSwitchedOn_ = false;   // in this frame
    std::uint32_t lfoSince_ = 0;
};

// What the operators of one channel make heard when `keys` (bits 4-7 of register 0x28) are
// keyed, from its patch as the registers hold it (`live`) and its stereo register:
// - a carrier sounds when it is keyed, its total level is below 127 and its attack rate isn't 0;
// - a modulator counts when it is keyed, loud enough to make sidebands (total level below
//   0x40), its attack rate isn't 0, and it modulates an operator that sounds or counts;
// - the pitch heard is the F-number's frequency times the greatest common divisor of the
//   multiples of the operators that sound or count (MUL, or a half for MUL 0): a carrier at MUL 2
//   alone sounds an octave up, and with a loud modulator at MUL 1 an octave lower again;
// - but where every operator that sounds or counts is at three times that common multiple or
//   more (carriers at MUL 7 and 11, a carrier at 5 under a modulator at 7), and no modulator that
//   counts is louder than level 0x10, its partials are high harmonics of it, far apart, and the
//   pitch heard is a strong one's: of the partials of each carrier and its loudest
//   modulator (Bessel sidebands at the modulator's level), the pitch class that holds the most,
//   at the lowest of its partials that is nearly as strong as its strongest;
// - nothing is heard while both outputs (register 0xB4 bits 6-7) are off.
FmHearing HearOperators(const FmChip::PatchBytes& live, std::uint8_t stereo, std::uint8_t keys);

} // namespace vorlane
