#pragma once

// VGM files made by the tests: a header of a chosen version, clocks and rate, data blocks,
// commands and waits, a loop point, a GD3 tag. Beside the file the writer keeps the bare log of
// the same writes (a frame byte each time the waits reach the next 735th sample), to compare
// the two.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorlane::test {

using ByteList = std::vector<std::uint8_t>;

// UTF-8 text as UTF-16LE, with surrogate pairs beyond the Basic Multilingual Plane.
inline ByteList Utf16Le(const std::string& text)
{
    ByteList out;
    const auto unit = [&out](char32_t value) {
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code = code << 6 | (text[i + k] & 0x3F);
        i += length;
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// The eleven texts of a GD3 tag, in its order.
using Gd3Texts = std::array<std::string, 11>;

// A whole tag: "Gd3 ", the version, the length, the texts each ended by a zero unit.
inline ByteList Gd3Bytes(const Gd3Texts& texts, std::uint32_t version = 0x100)
{
    ByteList body;
    for (const std::string& text : texts) {
        const ByteList units = Utf16Le(text);
        body.insert(body.end(), units.begin(), units.end());
        body.push_back(0);
        body.push_back(0);
    }
    ByteList tag = {'G', 'd', '3', ' '};
    for (const std::uint32_t value : {version, static_cast<std::uint32_t>(body.size())}) {
        for (int shift = 0; shift < 32; shift += 8) tag.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

class VgmWriter {
public:
    static constexpr std::uint32_t kSamplesPerFrame = 735;

    explicit VgmWriter(std::uint32_t version = 0x171) : version_(version) {}

    // Header fields.
    VgmWriter& FmClock(std::uint32_t hz) { fmClock_ = hz; return *this; }
    VgmWriter& PsgClock(std::uint32_t hz) { psgClock_ = hz; return *this; }
    VgmWriter& Rate(std::uint32_t rate) { rate_ = rate; return *this; }
    // The header's length, where the data starts (versions 1.50 on; before, 64 bytes).
    VgmWriter& HeaderSize(std::size_t bytes) { headerSize_ = bytes; return *this; }
    // A field set by hand after all the others, to make a header lie.
    VgmWriter& Field(std::size_t at, std::uint32_t value) { fields_[at] = value; return *this; }
    VgmWriter& Tag(const Gd3Texts& texts) { tag_ = Gd3Bytes(texts); return *this; }
    VgmWriter& RawTag(const ByteList& bytes) { tag_ = bytes; return *this; }
    // The tag between the header and the data rather than after the data.
    VgmWriter& TagBeforeData() { tagFirst_ = true; return *this; }
    // Leave out the end command (0x66).
    VgmWriter& NoEnd() { end_ = false; return *this; }
    // Bytes after the tag, beyond the file's declared end.
    VgmWriter& Trailing(const ByteList& bytes) { trailing_ = bytes; return *this; }

    // Commands, each also written to the bare log where it is a write of ours.
    VgmWriter& Fm(int port, std::uint8_t reg, std::uint8_t data)
    {
        Put({static_cast<std::uint8_t>(0x52 + port), reg, data});
        Log({static_cast<std::uint8_t>(0x01 + port), reg, data});
        return *this;
    }
    VgmWriter& Psg(std::uint8_t data)
    {
        Put({0x50, data});
        Log({0x03, data});
        return *this;
    }
    VgmWriter& Wait(std::uint16_t samples) { Put({0x61, Low(samples), High(samples)}); return Waited(samples); }
    VgmWriter& WaitNtsc() { Put({0x62}); return Waited(735); }
    VgmWriter& WaitPal() { Put({0x63}); return Waited(882); }
    VgmWriter& ShortWait(unsigned samples) // 1-16
    {
        Put({static_cast<std::uint8_t>(0x70 + samples - 1)});
        return Waited(samples);
    }
    // 0x8n: the bank's next byte to the DAC, then n samples (0-15).
    VgmWriter& Dac(unsigned wait)
    {
        Put({static_cast<std::uint8_t>(0x80 + wait)});
        if (dacPos_ < bank_.size()) Log({0x01, 0x2A, bank_[dacPos_]});
        ++dacPos_;
        return Waited(wait);
    }
    VgmWriter& Seek(std::uint32_t offset)
    {
        Put({0xE0, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
             static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24)});
        dacPos_ = offset;
        return *this;
    }
    VgmWriter& Block(std::uint8_t type, const ByteList& data)
    {
        const auto size = static_cast<std::uint32_t>(data.size());
        Put({0x67, 0x66, type, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
             static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)});
        Put(data);
        if (type == 0x00) bank_.insert(bank_.end(), data.begin(), data.end());
        return *this;
    }
    // Bytes of commands the bare log doesn't show (other chips, streams); `writes` is what they
    // make of our chips, if anything.
    VgmWriter& Raw(const ByteList& bytes, const ByteList& writes = {})
    {
        Put(bytes);
        Log(writes);
        return *this;
    }
    // The loop starts at the next command.
    VgmWriter& LoopHere()
    {
        loop_ = data_.size();
        loopSamples_ = samples_;
        loopFrame_ = frames_;
        return *this;
    }

    // The bare log of the writes so far: what the VGM must convert as.
    const ByteList& BareLog() const { return log_; }
    std::uint64_t Samples() const { return samples_; }
    std::optional<std::uint64_t> LoopFrame() const
    {
        return loop_ ? std::optional<std::uint64_t>(loopFrame_) : std::nullopt;
    }
    // Where the data starts in the file.
    std::size_t DataStart() const
    {
        return HeaderLength() + (tagFirst_ ? tag_.size() : 0);
    }

    // The whole file.
    ByteList Bytes() const
    {
        const std::size_t header = HeaderLength();
        ByteList file(header, 0);
        if (tagFirst_) file.insert(file.end(), tag_.begin(), tag_.end());
        const std::size_t dataStart = file.size();
        file.insert(file.end(), data_.begin(), data_.end());
        if (end_) file.push_back(0x66);
        std::size_t tagAt = 0;
        if (!tag_.empty() && !tagFirst_) {
            tagAt = file.size();
            file.insert(file.end(), tag_.begin(), tag_.end());
        } else if (!tag_.empty()) {
            tagAt = header;
        }
        const std::size_t fileEnd = file.size();
        file.insert(file.end(), trailing_.begin(), trailing_.end());

        const auto put = [&file](std::size_t at, std::uint32_t value) {
            if (at + 4 > file.size()) return;
            for (int k = 0; k < 4; ++k) file[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
        };
        const auto offset = [](std::size_t at, std::size_t target) {
            return static_cast<std::uint32_t>(target - at);
        };
        file[0] = 'V';
        file[1] = 'g';
        file[2] = 'm';
        file[3] = ' ';
        put(0x04, offset(0x04, fileEnd));
        put(0x08, version_);
        put(0x0C, psgClock_);
        put(version_ >= 0x110 ? 0x2C : 0x10, fmClock_);
        if (tagAt != 0) put(0x14, offset(0x14, tagAt));
        put(0x18, static_cast<std::uint32_t>(samples_));
        if (loop_) {
            put(0x1C, offset(0x1C, dataStart + *loop_));
            put(0x20, static_cast<std::uint32_t>(samples_ - loopSamples_));
        }
        if (version_ >= 0x101) put(0x24, rate_);
        if (version_ >= 0x150) put(0x34, offset(0x34, dataStart));
        for (const auto& [at, value] : fields_) put(at, value);
        return file;
    }

private:
    static std::uint8_t Low(std::uint16_t value) { return static_cast<std::uint8_t>(value); }
    static std::uint8_t High(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

    std::size_t HeaderLength() const
    {
        if (version_ < 0x150) return 0x40;
        if (headerSize_) return *headerSize_;
        return version_ >= 0x151 ? 0x100 : 0x40;
    }
    void Put(const ByteList& bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void Log(const ByteList& bytes) { log_.insert(log_.end(), bytes.begin(), bytes.end()); }
    VgmWriter& Waited(std::uint64_t samples)
    {
        samples_ += samples;
        const std::uint64_t frames = samples_ / kSamplesPerFrame;
        log_.insert(log_.end(), frames - frames_, 0x00);
        frames_ = frames;
        return *this;
    }

    std::uint32_t version_;
    std::uint32_t fmClock_ = 7670453;
    std::uint32_t psgClock_ = 3579545;
    std::uint32_t rate_ = 60;
    std::optional<std::size_t> headerSize_;
    std::map<std::size_t, std::uint32_t> fields_;
    ByteList tag_;
    bool tagFirst_ = false;
    bool end_ = true;
    ByteList trailing_;
    ByteList data_;
    ByteList bank_;
    std::size_t dacPos_ = 0;
    std::optional<std::size_t> loop_;
    std::uint64_t loopSamples_ = 0;
    std::uint64_t loopFrame_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t frames_ = 0;
    ByteList log_;
};

// A bare log of whole 00/01/02/03 commands written as a VGM whose waits fall on frames, in
// encodings picked at random: the frames between writes as 0x62, 0x61 nnnn, 0x7n pieces or a
// mix (with 0x63 where the total allows), and, with `dacFromBank`, the DAC writes (port 0,
// register 0x2A) as 0x8n commands reading a data block made of their bytes, waiting inside
// the frame where it has room.
inline VgmWriter VgmFromLog(const ByteList& log, std::mt19937& random, bool dacFromBank,
                            std::uint32_t version = 0x171)
{
    VgmWriter vgm(version);
    const auto pick = [&random](unsigned below) { return static_cast<unsigned>(random() % below); };
    if (dacFromBank) {
        ByteList bank;
        for (std::size_t i = 0; i < log.size();) {
            if (log[i] == 0x01 && log[i + 1] == 0x2A) bank.push_back(log[i + 2]);
            i += log[i] == 0x00 ? 1 : log[i] == 0x03 ? 2 : 3;
        }
        if (!bank.empty()) vgm.Block(0x00, bank);
    }
    std::uint64_t intoFrame = 0; // samples waited since the frame began
    const auto frames = [&](std::uint64_t count) {
        std::uint64_t samples = count * VgmWriter::kSamplesPerFrame - intoFrame;
        intoFrame = 0;
        while (samples > 0) {
            switch (pick(5)) {
            case 0:
                if (samples >= 735) {
                    vgm.WaitNtsc();
                    samples -= 735;
                }
                break;
            case 1:
                if (samples >= 882 + 735 && pick(2) == 0) {
                    vgm.WaitPal(); // 882, then 588 brings it back onto a frame
                    vgm.Wait(588);
                    samples -= 882 + 588;
                }
                break;
            case 2: {
                const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(samples, 1 + pick(65535)));
                vgm.Wait(n);
                samples -= n;
                break;
            }
            case 3: {
                const auto n = static_cast<unsigned>(std::min<std::uint64_t>(samples, 1 + pick(16)));
                vgm.ShortWait(n);
                samples -= n;
                break;
            }
            default:
                if (samples >= 735) {
                    vgm.Wait(735);
                    samples -= 735;
                }
                break;
            }
        }
    };
    for (std::size_t i = 0; i < log.size();) {
        const std::uint8_t command = log[i];
        if (command == 0x00) {
            std::size_t count = 0;
            while (i < log.size() && log[i] == 0x00) {
                ++count;
                ++i;
            }
            frames(count);
        } else if (command == 0x03) {
            vgm.Psg(log[i + 1]);
            i += 2;
        } else if (dacFromBank && command == 0x01 && log[i + 1] == 0x2A) {
            // Wait inside the frame, never up to its end.
            const auto room = static_cast<unsigned>(
                std::min<std::uint64_t>(15, VgmWriter::kSamplesPerFrame - 1 - intoFrame));
            const unsigned wait = pick(2) == 0 ? 0 : pick(room + 1);
            vgm.Dac(wait);
            intoFrame += wait;
            i += 3;
        } else {
            vgm.Fm(command - 0x01, log[i + 1], log[i + 2]);
            i += 3;
        }
    }
    return vgm;
}

} // namespace vorlane::test
