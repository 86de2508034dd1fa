#pragma once

#include "stream/ChipWrites.h"
#include "formats/vgm/VgmFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlane {

// What a VGM holds beside the writes it hands over, for --info. The header's part is there once
// the first piece has been handed over, the rest once the last one has.
struct VgmInfo {
    bool headerRead = false;
    VgmHeader header;
    double frameRate = 0;           // the frames a second the writes were handed over in
    std::uint64_t dataEnd = 0;      // where the walk took the data to end
    std::string endNote;            // why the data's end isn't where the header says
    bool endCommand = false;        // the data ended with its end command (0x66)
    std::uint64_t samples = 0;      // the waits walked, in samples
    std::uint64_t frames = 0;       // the frames handed over
    std::uint64_t pcmBankBytes = 0; // the YM2612 PCM data the file carries
    std::uint64_t blocksSkipped = 0;     // data blocks for other chips, or packed ones
    std::uint64_t dacStreamsElsewhere = 0; // DAC streams started towards other chips
    std::uint64_t dacPastBank = 0;  // DAC writes asked for beyond the PCM data, not made
    std::array<std::uint64_t, 256> skipped{}; // commands skipped, by command byte
    std::optional<Gd3Tag> tag;
    std::string tagNote;            // what was wrong with the tag
    std::string loopNote;           // why a loop offset gave no loop frame
};

// The skipped commands of `info` by chip, in the order of their command bytes.
struct VgmSkipped {
    std::string chip;
    std::uint64_t commands;
};
std::vector<VgmSkipped> SkippedByChip(const VgmInfo& info);

// Whether a VgmSource hands over the DAC's sample writes (port 0, register 0x2A): those of its
// 0x8n commands and DAC streams and its own 0x52 writes to the register. The plain conversion
// hears nothing of them, and they are most of a song with drums.
enum class VgmSamples { Kept, Dropped };

// The writes of a VGM file to the YM2612 and the SN76489, frame by frame, in the command form
// of a bare log. A write at sample s (counted from the start of the data) belongs to frame
// floor(s / samples per frame); a frame byte follows each frame, also the silent ones after the
// last write. Writes to other chips, or to a second YM2612 or PSG, are skipped and counted.
class VgmSource final : public ChipWriteSource {
public:
    // `next` hands over the file's bytes (unpacked already); `fileSize` is 0 when not known.
    // `frameRate` is the frames a second to count in, 1 to 44100, or 0 for the header's rate
    // (50 for a rate of 50, else 60). `where` names the file's byte positions in messages
    // (" of the file", " of the unpacked file"). With VgmSamples::Dropped, the PCM data is
    // not kept and no sample writes are handed over; everything else is the same.
    VgmSource(NextChunk next, std::uint64_t fileSize, double frameRate = 0,
              const char* where = " of the file", VgmSamples samples = VgmSamples::Kept);
    VgmSource(const VgmSource&) = delete;
    VgmSource& operator=(const VgmSource&) = delete;
    ~VgmSource() override;

    // The first call reads the header; throws VorlaneError (without a file name) for a damaged
    // file: VgmHeaderCutShort, VgmDataOutsideFile, VgmNoChips, VgmBlockOutsideFile,
    // VgmCommandCut, VgmUnknownCommand, or an error of `next`.
    ByteView Next(ByteView carry) override;
    // Positions in the writes handed over, which are not the file's.
    StreamPlace Place() const override;
    // Clocks and the frame rate from the first call on; the loop frame once the walk has
    // passed it; the tag's texts once the last piece has been handed over.
    const SongInfo& Song() const override;
    const VgmInfo& Info() const;
    // What --info tells of the file: its header, chips, tag, duration and loop (defined with
    // the format's row, formats/vgm/VgmFormat.cpp).
    std::shared_ptr<const FormatFacts> Facts() const override;

private:
    class Walk;
    std::unique_ptr<Walk> walk_;
};

} // namespace vorlane
