/*
 * Composes synthetic logs of FM, DAC and PSG writes for the benchmarks, and rewrites such a log as
 * a VGM file. ComposeLog calls the frame writer of the chosen shape until the log is long enough.
 * The writers share one Composer, which holds both the growing log and the random generator, so
 * adding or reordering a draw can change all the bytes after it. LogAsVgm walks the finished log
 * twice, first to gather the DAC samples, then to write commands and waits. Both walks step by
 * command length, so the log must end on a whole command.
 */
#include "LogShapes.h"

#include "chips/Ym2612.h"
#include "stream/LogCommands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace vorlane::bench {

namespace {

constexpr std::uint8_t kRegDac = ym2612::kRegDacSample;
constexpr std::uint8_t kRegKey = ym2612::kRegKeyOnOff;
constexpr std::uint8_t kRegTotalLevel = ym2612::kRegTotalLevel;
constexpr std::uint8_t kKeyOn = ym2612::kKeyOperatorBits;

// Registers that convert to nothing: LFO, timers, DAC, operator parameters, the
// special-mode frequency registers.
constexpr std::array<std::uint8_t, 8> kIgnoredFixed = {0x22, 0x24, 0x25, 0x26,
                                                       0x27, 0x2A, 0x2B, 0xA8};

class Composer {
public:
    // The margin is for the round that runs past minBytes; a longer round only makes the vector
    // grow.
    explicit Composer(std::size_t minBytes) { log_.reserve(minBytes + 4096); }

    std::size_t size() const { return log_.size(); }
    // Moves the log out, so this must be the last call on a Composer.
    Bytes take() { return std::move(log_); }

    // Both bounds are included. The distribution is made anew for each draw, so the only state
    // carried between draws is the engine's.
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::uint8_t AnyByte() { return static_cast<std::uint8_t>(Uniform(0, 255)); }

    void Put(std::uint8_t byte) { log_.push_back(byte); }
    void Write(int port, std::uint8_t reg, std::uint8_t data)
    {
        Put(static_cast<std::uint8_t>(kCmdWritePort0 + port));
        Put(reg);
        Put(data);
    }

    // One of the six FM channels (0-5): its port and its offset within the port.
    static int PortOf(int channel) { return channel / 3; }
    static std::uint8_t OffsetOf(int channel) { return static_cast<std::uint8_t>(channel % 3); }
    // The key register's channel codes skip 3: channel 2 gives 0 * 4 + 2 = 2, channel 3 gives 1 *
    // 4 + 0 = 4.
    static std::uint8_t KeyCode(int channel)
    {
        return static_cast<std::uint8_t>(PortOf(channel) * 4 + OffsetOf(channel));
    }

    // Key-off, the two frequency bytes of a note in blocks 2-6, and key-on.
    void Note(int channel, bool withLevels)
    {
        const int port = PortOf(channel);
        const std::uint8_t offset = OffsetOf(channel);
        const int fnumber = Uniform(600, 1180);
        const int block = Uniform(2, 6);
        // Key-on and key-off go through port 0 for all six channels; the port is part of the key
        // code. Without the operator bits the write is a key-off.
        Write(0, kRegKey, KeyCode(channel));
        // The high byte goes first, because the chip holds it back until the low byte arrives.
        // Block 4 with F-number 1000 (0x3E8) gives 4 << 3 | 3 = 0x23 here, then 0xE8. F-numbers up
        // to 1180 need three bits above the low byte, so they never reach the block bits.
        Write(port, static_cast<std::uint8_t>(0xA4 + offset),
              static_cast<std::uint8_t>(block << 3 | fnumber >> 8));
        Write(port, static_cast<std::uint8_t>(0xA0 + offset), static_cast<std::uint8_t>(fnumber));
        if (withLevels) {
            for (std::uint8_t op = 0; op < 4; ++op) {
                Write(port, static_cast<std::uint8_t>(kRegTotalLevel + op * 4 + offset),
                      static_cast<std::uint8_t>(Uniform(0, 0x7F)));
            }
        }
        Write(0, kRegKey, static_cast<std::uint8_t>(kKeyOn | KeyCode(channel)));
    }

    std::uint8_t IgnoredRegister()
    {
        // Mostly operator parameters (0x30-0x9F), now and then one of the others.
        if (Chance(0.8)) return static_cast<std::uint8_t>(Uniform(0x30, 0x9F));
        return kIgnoredFixed[static_cast<std::size_t>(Uniform(0, kIgnoredFixed.size() - 1))];
    }

private:
    Bytes log_;
    // The fixed seed makes each new Composer repeat the same sequence of draws.
    std::mt19937 random_{20260101};
};

void CaptureFrame(Composer& c, long frame)
{
    // Instrument set-up every ten seconds or so: algorithm and stereo on each channel.
    if (frame % 600 == 0) {
        for (int channel = 0; channel < 6; ++channel) {
            const int port = Composer::PortOf(channel);
            c.Write(port, static_cast<std::uint8_t>(0xB0 + Composer::OffsetOf(channel)), c.AnyByte());
            c.Write(port, static_cast<std::uint8_t>(0xB4 + Composer::OffsetOf(channel)), 0xC0);
        }
    }
    // About a quarter of the frames get no samples, which gives LogAsVgm frames with a single
    // plain wait.
    if (c.Chance(0.75)) {
        const int samples = c.Uniform(1, 90);
        for (int i = 0; i < samples; ++i) c.Write(0, kRegDac, c.AnyByte());
    }
    for (int channel = 0; channel < 6; ++channel) {
        if (c.Chance(0.1)) c.Note(channel, true);
    }
    const int psg = c.Uniform(0, 3);
    for (int i = 0; i < psg; ++i) {
        c.Put(kCmdPsgWrite);
        c.Put(c.AnyByte());
    }
    c.Put(kCmdFrame);
}

// One call writes hundreds or thousands of frame bytes and puts the note last, so a log of this
// shape ends on a key-on, not on a frame byte.
void FrameHeavyFrame(Composer& c)
{
    const int frames = c.Uniform(500, 5000);
    for (int i = 0; i < frames; ++i) c.Put(kCmdFrame);
    c.Note(c.Uniform(0, 5), false);
}

void NoteHeavyFrame(Composer& c)
{
    for (int channel = 0; channel < 6; ++channel) c.Note(channel, false);
    c.Put(kCmdFrame);
}

void IgnoredHeavyFrame(Composer& c)
{
    const int writes = c.Uniform(20, 120);
    for (int i = 0; i < writes; ++i) c.Write(c.Uniform(0, 1), c.IgnoredRegister(), c.AnyByte());
    c.Put(kCmdFrame);
}

} // namespace

std::string_view ShapeName(LogShape shape)
{
    switch (shape) {
    case LogShape::Capture: return "capture";
    case LogShape::FrameHeavy: return "frame-heavy";
    case LogShape::NoteHeavy: return "note-heavy";
    case LogShape::IgnoredHeavy: return "ignored-heavy";
    }
    return "?";
}

std::optional<LogShape> ShapeNamed(std::string_view name)
{
    // Searching through ShapeName keeps the names in one place; a new shape must also be in
    // kAllShapes to be found.
    for (const LogShape shape : kAllShapes) {
        if (ShapeName(shape) == name) return shape;
    }
    return std::nullopt;
}

Bytes ComposeLog(LogShape shape, std::size_t minBytes)
{
    Composer c(minBytes);
    // The length is tested between rounds only, so no command is cut and the log may pass
    // minBytes; a minimum of 0 gives an empty log. The counter counts rounds, and only the capture
    // shape uses it.
    for (long frame = 0; c.size() < minBytes; ++frame) {
        switch (shape) {
        case LogShape::Capture: CaptureFrame(c, frame); break;
        case LogShape::FrameHeavy: FrameHeavyFrame(c); break;
        case LogShape::NoteHeavy: NoteHeavyFrame(c); break;
        case LogShape::IgnoredHeavy: IgnoredHeavyFrame(c); break;
        }
    }
    return c.take();
}

Bytes LogAsVgm(const Bytes& log)
{
    constexpr std::size_t kHeader = 0x100;
    constexpr unsigned kFrameSamples = 735;
    Bytes bank;
    for (std::size_t i = 0; i < log.size();) {
        // Samples are banked in log order. The 0x8n commands below carry no data and take the next
        // banked byte each, so both walks must pick out the same writes.
        if (log[i] == kCmdWritePort0 && log[i + 1] == kRegDac) bank.push_back(log[i + 2]);
        i += log[i] == kCmdFrame ? 1 : log[i] == kCmdPsgWrite ? 2 : 3;
    }
    // The header stays zero until the end, when the file size and sample total are known.
    Bytes vgm(kHeader, 0);
    const auto put32 = [&vgm](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) vgm.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    vgm.insert(vgm.end(), {0x67, 0x66, 0x00});
    put32(static_cast<std::uint32_t>(bank.size()));
    vgm.insert(vgm.end(), bank.begin(), bank.end());
    std::uint64_t samples = 0;
    for (std::size_t i = 0; i < log.size();) {
        // One frame: its sample writes share the frame's time, the rest waits at its end.
        std::size_t end = i;
        std::size_t samplesInFrame = 0;
        while (end < log.size() && log[end] != kCmdFrame) {
            samplesInFrame += log[end] == kCmdWritePort0 && log[end + 1] == kRegDac;
            end += log[end] == kCmdPsgWrite ? 2 : 3;
        }
        // The wait must fit the low four bits of 0x8n, hence 15 at most. Dividing 734, not 735,
        // leaves at least one sample for the frame's end: 90 writes get 734 / 90 = 8 each, 720 in
        // all, and 15 remain; 10 writes get 15 each, and 585 remain.
        const unsigned spacing =
            samplesInFrame == 0 ? 0 : std::min<unsigned>(15, (kFrameSamples - 1) / static_cast<unsigned>(samplesInFrame));
        unsigned waited = 0;
        for (; i < end; i += log[i] == kCmdPsgWrite ? 2 : 3) {
            if (log[i] == kCmdPsgWrite) {
                vgm.insert(vgm.end(), {0x50, log[i + 1]});
            } else if (log[i] == kCmdWritePort0 && log[i + 1] == kRegDac) {
                vgm.push_back(static_cast<std::uint8_t>(0x80 + spacing));
                waited += spacing;
            } else {
                // Port 0 becomes command 0x52 and port 1 becomes 0x53.
                vgm.insert(vgm.end(), {static_cast<std::uint8_t>(0x52 + log[i] - kCmdWritePort0),
                                       log[i + 1], log[i + 2]});
            }
        }
        if (i < log.size()) { // the frame byte
            const unsigned rest = kFrameSamples - waited;
            // A frame that has not waited yet takes the one-byte 735-sample wait; other rests are
            // spelled out, low byte first.
            if (rest == kFrameSamples) {
                vgm.push_back(0x62);
            } else {
                vgm.insert(vgm.end(), {0x61, static_cast<std::uint8_t>(rest), static_cast<std::uint8_t>(rest >> 8)});
            }
            samples += kFrameSamples;
            ++i;
        } else {
            // Writes after the last frame byte add only the waits of their own samples, with no
            // filling up to 735.
            samples += waited;
        }
    }
    vgm.push_back(0x66);
    const auto field = [&vgm](std::size_t at, std::uint32_t value) {
        for (std::size_t k = 0; k < 4; ++k) vgm[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    vgm[0] = 'V';
    vgm[1] = 'g';
    vgm[2] = 'm';
    vgm[3] = ' ';
    // Counted from this field's own position, so it has to follow the last byte added to the file.
    field(0x04, static_cast<std::uint32_t>(vgm.size() - 4));
    field(0x08, 0x171);
    field(0x0C, 3579545);
    field(0x18, static_cast<std::uint32_t>(samples));
    field(0x24, 60);
    field(0x2C, 7670453);
    // Also relative to its own field: 0x100 - 0x34 = 0xCC leads to the data block right after the
    // header.
    field(0x34, static_cast<std::uint32_t>(kHeader - 0x34));
    return vgm;
}

} // namespace vorlane::bench
