#pragma once

// The parts of a VGM file around its commands: the header, read by its version, and the GD3 tag
// of the song's texts. Pure functions over bytes; the walk over the commands is VgmSource.

#include "vorlane/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlane {

// Every header has at least these bytes; from version 1.51 on it may run up to the full size,
// cut short by the data where that starts earlier.
constexpr std::size_t kVgmMinHeaderSize = 0x40;
constexpr std::size_t kVgmFullHeaderSize = 0x100;

// VGM times count samples at this rate.
constexpr std::uint32_t kVgmSampleRate = 44100;

// True when the bytes begin with "Vgm ".
bool HasVgmMark(ByteView bytes);

// A chip other than the YM2612 and the SN76489 that the header gives a clock.
struct VgmChip {
    const char* name;
    std::uint32_t clockHz;
    bool dual; // two of them
};

// The header's fields, offsets turned into positions in the file. A position of 0 means the
// field is not given.
struct VgmHeader {
    std::uint32_t version = 0;       // BCD: 0x171 is 1.71
    std::uint64_t declaredEnd = 0;   // where the end-of-file offset says the file ends
    std::uint64_t dataStart = kVgmMinHeaderSize;
    std::uint64_t tagStart = 0;      // the GD3 tag
    std::uint64_t loopStart = 0;     // the command the loop starts at
    std::uint32_t totalSamples = 0;
    std::uint32_t loopSamples = 0;
    std::uint32_t rate = 0;          // frames a second the song was recorded at; 0 = not given
    std::uint32_t psgClockHz = 0;    // flag bits masked off
    std::uint32_t fmClockHz = 0;
    bool psgDual = false;
    bool fmDual = false;
    std::vector<VgmChip> otherChips; // in the header's order
};

// How many bytes from the file's start ReadVgmHeader reads, known from the first
// kVgmMinHeaderSize: up to where the data starts, at most the full header.
std::size_t VgmHeaderExtent(ByteView first);

// Reads the header from the file's first bytes (VgmHeaderExtent of them, or all the file has).
// Throws VgmHeaderCutShort for fewer than 64 bytes or no "Vgm " mark, VgmDataOutsideFile for
// data that would start inside the header; `where` names the file's byte positions in messages
// (" of the file").
VgmHeader ReadVgmHeader(ByteView head, const char* where);

// Throws VgmNoChips, naming the chips the header has instead, when it gives neither a YM2612
// nor an SN76489 clock.
void CheckVgmChips(const VgmHeader& header);

// Throws VgmDataOutsideFile when the data would start past the end of a file of `fileSize`
// bytes (0: not known, nothing to check). Checked after the chips, so that a file whose size is
// only found out at its end (a gzipped one) fails the same way.
void CheckVgmDataStart(const VgmHeader& header, std::uint64_t fileSize, const char* where);

// "1.71" for 0x171; a version that isn't BCD in hexadecimal.
std::string VgmVersionText(std::uint32_t version);

// The GD3 tag: "Gd3 ", a version, the length of what follows, then eleven texts.
constexpr std::size_t kGd3HeaderSize = 12;
constexpr std::size_t kGd3Texts = 11;

struct Gd3Tag {
    std::uint32_t version = 0;
    // In the tag's order, decoded to UTF-8: English and original-language track, game, system
    // and author; the date, the ripper, the notes.
    std::array<std::string, kGd3Texts> texts;
    const std::string& trackEn() const { return texts[0]; }
    const std::string& trackJp() const { return texts[1]; }
    const std::string& gameEn() const { return texts[2]; }
    const std::string& gameJp() const { return texts[3]; }
    const std::string& systemEn() const { return texts[4]; }
    const std::string& systemJp() const { return texts[5]; }
    const std::string& authorEn() const { return texts[6]; }
    const std::string& authorJp() const { return texts[7]; }
    const std::string& date() const { return texts[8]; }
    const std::string& ripper() const { return texts[9]; }
    const std::string& notes() const { return texts[10]; }
};

// What reading a tag gave: the tag, or none, and what was wrong with it, if anything (a tag
// with a problem may still hold the texts before it).
struct Gd3Reading {
    std::optional<Gd3Tag> tag;
    std::string problem;
};

// The length the tag's first kGd3HeaderSize bytes declare for its texts, or nothing when they
// don't begin with "Gd3 ".
std::optional<std::uint32_t> Gd3DeclaredLength(ByteView first);

// Reads a tag from its "Gd3 " on, `bytes` reaching at most to the file's end. Never throws:
// bad data gives no tag, or the texts read so far, and a problem.
Gd3Reading ReadGd3Tag(ByteView bytes);

// UTF-16LE to UTF-8 up to the end of `bytes` (an odd last byte is dropped); a surrogate without
// its partner becomes U+FFFD.
std::string DecodeUtf16Le(ByteView bytes);

} // namespace vorlane
