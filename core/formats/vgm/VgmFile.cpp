/*
 * Reads the parts of a VGM that lie outside its commands: the header and the GD3 tag.
 * VgmHeaderExtent looks at the first bytes to say how many the header needs, ReadVgmHeader turns
 * them into a VgmHeader, and CheckVgmDataStart and CheckVgmChips then judge that result. For the
 * tag, Gd3DeclaredLength gives the size of the text from the fixed header, and ReadGd3Tag decodes
 * the whole. Header faults throw a VorlaneError, while faults of the tag come back as a problem
 * text, so that a song can do without its tag.
 */
#include "formats/vgm/VgmFile.h"

#include "stream/ByteReader.h"
#include "text/Text.h"
#include "vorlane/Error.h"

#include <algorithm>
#include <array>

namespace vorlane {

namespace {

constexpr std::array<std::uint8_t, 4> kVgmMark = {'V', 'g', 'm', ' '};
constexpr std::array<std::uint8_t, 4> kGd3Mark = {'G', 'd', '3', ' '};

// Header fields: where they are. Offsets in the file are counted from the field that holds them.
constexpr std::size_t kEofOffsetAt = 0x04;
constexpr std::size_t kVersionAt = 0x08;
constexpr std::size_t kPsgClockAt = 0x0C;
constexpr std::size_t kYm2413ClockAt = 0x10; // the YM2612's clock too before version 1.10
constexpr std::size_t kGd3OffsetAt = 0x14;
constexpr std::size_t kTotalSamplesAt = 0x18;
constexpr std::size_t kLoopOffsetAt = 0x1C;
constexpr std::size_t kLoopSamplesAt = 0x20;
constexpr std::size_t kRateAt = 0x24;
constexpr std::size_t kYm2612ClockAt = 0x2C;
constexpr std::size_t kDataOffsetAt = 0x34;

// The versions that brought the fields in.
constexpr std::uint32_t kVersionRate = 0x101;
// Versions are binary-coded decimal, 0x110 being 1.10, and compare correctly as plain numbers.
constexpr std::uint32_t kVersionOwnFmClocks = 0x110;
constexpr std::uint32_t kVersionDataOffset = 0x150;

// Bit 30 of a clock says the file drives two of the chip; bit 31 picks a variant of some
// chips. Neither is part of the clock.
constexpr std::uint32_t kDualChipBit = 0x40000000;
constexpr std::uint32_t kClockBits = 0x3FFFFFFF;

// The other chips the header can give a clock, with the version that brought each in.
struct ChipField {
    std::size_t at;
    std::uint32_t since;
    const char* name;
};
// CheckVgmChips names the chips in this order. The YM2413's field at 0x10 is the one older files
// use for the YM2612, so its entry must not apply before 1.10.
constexpr ChipField kOtherChips[] = {
    {0x10, 0x110, "YM2413"},   {0x30, 0x110, "YM2151"},   {0x38, 0x151, "Sega PCM"},
    {0x40, 0x151, "RF5C68"},   {0x44, 0x151, "YM2203"},   {0x48, 0x151, "YM2608"},
    {0x4C, 0x151, "YM2610"},   {0x50, 0x151, "YM3812"},   {0x54, 0x151, "YM3526"},
    {0x58, 0x151, "Y8950"},    {0x5C, 0x151, "YMF262"},   {0x60, 0x151, "YMF278B"},
    {0x64, 0x151, "YMF271"},   {0x68, 0x151, "YMZ280B"},  {0x6C, 0x151, "RF5C164"},
    {0x70, 0x151, "PWM"},      {0x74, 0x151, "AY8910"},   {0x80, 0x161, "Game Boy DMG"},
    {0x84, 0x161, "NES APU"},  {0x88, 0x161, "MultiPCM"}, {0x8C, 0x161, "uPD7759"},
    {0x90, 0x161, "OKIM6258"}, {0x98, 0x161, "OKIM6295"}, {0x9C, 0x161, "K051649"},
    {0xA0, 0x161, "K054539"},  {0xA4, 0x161, "HuC6280"},  {0xA8, 0x161, "C140"},
    {0xAC, 0x161, "K053260"},  {0xB0, 0x161, "Pokey"},    {0xB4, 0x161, "QSound"},
    {0xB8, 0x171, "SCSP"},
};

// A field of the header: 0 where the data has already begun (such bytes count as zero) or the
// head doesn't reach.
std::uint32_t Field(ByteView head, std::size_t at, std::uint64_t dataStart)
{
    // The whole field must lie before the data: with data at 0x40, the field at 0x3C is still
    // read, but the one at 0x40 gives 0 instead of taking command bytes for a clock.
    if (at + 4 > dataStart || at + 4 > head.size()) return 0;
    return ReadLittleEndian32(head, at);
}

// A position the field at `at` gives, relative to itself; 0 when the field is 0.
std::uint64_t Position(std::size_t at, std::uint32_t offset)
{
    // The sum is made in 64 bits, so an offset near the 32-bit limit doesn't wrap to a small
    // position. A loop offset of 0x24 in the field at 0x1C gives byte 0x40.
    return offset == 0 ? 0 : at + std::uint64_t{offset};
}

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// The caller must make sure that two bytes are there at `at`; nothing is checked here.
char32_t Unit(ByteView bytes, std::size_t at)
{
    return LittleEndian16(bytes.data() + at);
}

} // namespace

bool HasVgmMark(ByteView bytes)
{
    return bytes.size() >= kVgmMark.size() &&
           std::equal(kVgmMark.begin(), kVgmMark.end(), bytes.begin());
}

std::size_t VgmHeaderExtent(ByteView first)
{
    // Too few bytes to read the version and the data offset from, so the least a header takes is
    // asked for.
    if (first.size() < kVgmMinHeaderSize) return kVgmMinHeaderSize;
    const std::uint32_t version = ReadLittleEndian32(first, kVersionAt);
    const std::uint32_t dataOffset = ReadLittleEndian32(first, kDataOffsetAt);
    if (version < kVersionDataOffset || dataOffset == 0) return kVgmMinHeaderSize;
    const std::uint64_t dataStart = kDataOffsetAt + std::uint64_t{dataOffset};
    // An offset that points inside the smallest header is raised to that size, which leaves
    // ReadVgmHeader enough bytes to report it; a huge one is capped, so no more than the full
    // header is asked for.
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(dataStart, kVgmMinHeaderSize, kVgmFullHeaderSize));
}

// `where` is put into the messages right after a byte position. The head must hold at least
// kVgmMinHeaderSize bytes unless the file itself is shorter, since the message about a short
// header gives the head's size as the file's.
VgmHeader ReadVgmHeader(ByteView head, const char* where)
{
    if (!HasVgmMark(head)) {
        throw VorlaneError(ErrorCode::VgmHeaderCutShort,
                           "the file doesn't begin with a VGM header (\"Vgm \")");
    }
    if (head.size() < kVgmMinHeaderSize) {
        throw VorlaneError(ErrorCode::VgmHeaderCutShort,
                           "the VGM header is cut short: the file is " + std::to_string(head.size()) +
                               " bytes long, the header alone takes " +
                               std::to_string(kVgmMinHeaderSize));
    }
    VgmHeader header;
    header.version = ReadLittleEndian32(head, kVersionAt);
    const std::uint32_t dataOffset = ReadLittleEndian32(head, kDataOffsetAt);
    // Older files, and those with a zero offset, keep the default dataStart of VgmHeader.
    if (header.version >= kVersionDataOffset && dataOffset != 0) {
        header.dataStart = Position(kDataOffsetAt, dataOffset);
    }
    if (header.dataStart < kVgmMinHeaderSize) {
        throw VorlaneError(ErrorCode::VgmDataOutsideFile,
                           "the VGM data offset points to byte " +
                               std::to_string(header.dataStart) + where +
                               ", inside the 64-byte header");
    }
    // The data's start has to be settled before any field is read through this helper, because it
    // decides which fields exist.
    const std::uint64_t dataStart = header.dataStart;
    const auto field = [&](std::size_t at) { return Field(head, at, dataStart); };

    header.declaredEnd = Position(kEofOffsetAt, field(kEofOffsetAt));
    header.tagStart = Position(kGd3OffsetAt, field(kGd3OffsetAt));
    header.totalSamples = field(kTotalSamplesAt);
    header.loopStart = Position(kLoopOffsetAt, field(kLoopOffsetAt));
    header.loopSamples = field(kLoopSamplesAt);
    if (header.version >= kVersionRate) header.rate = field(kRateAt);

    // The flag bits share the field with the clock: 0x40369E99 is a clock of 0x369E99, or 3579545
    // Hz, with the dual bit set.
    const std::uint32_t psg = field(kPsgClockAt);
    header.psgClockHz = psg & kClockBits;
    header.psgDual = (psg & kDualChipBit) != 0;
    const std::uint32_t fm =
        field(header.version >= kVersionOwnFmClocks ? kYm2612ClockAt : kYm2413ClockAt);
    header.fmClockHz = fm & kClockBits;
    header.fmDual = (fm & kDualChipBit) != 0;

    if (header.version >= kVersionOwnFmClocks) {
        for (const ChipField& chip : kOtherChips) {
            if (header.version < chip.since) continue;
            const std::uint32_t clock = field(chip.at);
            // Flags alone don't make a chip: a field with only bit 30 or 31 set is passed over.
            if ((clock & kClockBits) == 0) continue;
            header.otherChips.push_back(
                {chip.name, clock & kClockBits, (clock & kDualChipBit) != 0});
        }
    }
    return header;
}

void CheckVgmDataStart(const VgmHeader& header, std::uint64_t fileSize, const char* where)
{
    // A fileSize of 0 turns the check off. Data starting exactly at the file's end passes, as it
    // is empty but not outside.
    if (fileSize == 0 || header.dataStart <= fileSize) return;
    throw VorlaneError(ErrorCode::VgmDataOutsideFile,
                       "the VGM data offset points to byte " + std::to_string(header.dataStart) +
                           where + ", past its end (" + std::to_string(fileSize) + " bytes)");
}

void CheckVgmChips(const VgmHeader& header)
{
    // One of the two clocks is enough. Before version 1.10 otherChips is left empty, so the
    // message then names no other chip.
    if (header.fmClockHz != 0 || header.psgClockHz != 0) return;
    std::string description = "the VGM has neither a YM2612 nor an SN76489 clock";
    if (header.otherChips.empty()) {
        description += ", nor any other chip's";
    } else {
        description += "; its chips: ";
        for (std::size_t i = 0; i < header.otherChips.size(); ++i) {
            if (i > 0) description += ", ";
            description += header.otherChips[i].name;
        }
    }
    throw VorlaneError(ErrorCode::VgmNoChips, description);
}

std::string VgmVersionText(std::uint32_t version)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string digits; // all eight nibbles, most significant first
    bool decimal = true;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const std::uint32_t nibble = (version >> shift) & 0xF;
        decimal = decimal && nibble < 10;
        digits.push_back(kHex[nibble]);
    }
    // Stopping at index 5 leaves at least one digit before the two minor ones. For version 0
    // find_first_not_of returns npos, and the cap turns that into "0.00".
    const std::size_t first = std::min(digits.find_first_not_of('0'), std::size_t{5});
    // A nibble above 9 can't be a decimal digit, so the number is shown raw: 0x15A gives "0x15A",
    // while 0x150 gives "1.50".
    if (!decimal) return "0x" + digits.substr(first);
    // The major version without its leading zeros, then the two minor digits.
    return digits.substr(first, 6 - first) + "." + digits.substr(6);
}

// The length counts the text after the 12-byte header, not the header. Too few bytes and a missing
// mark both give nullopt, which is why ReadGd3Tag checks the size first, to tell the two apart.
std::optional<std::uint32_t> Gd3DeclaredLength(ByteView first)
{
    if (first.size() < kGd3HeaderSize ||
        !std::equal(kGd3Mark.begin(), kGd3Mark.end(), first.begin())) {
        return std::nullopt;
    }
    return ReadLittleEndian32(first, 8);
}

std::string DecodeUtf16Le(ByteView bytes)
{
    std::string text;
    // An odd last byte is no whole unit and is dropped.
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t unit = Unit(bytes, 2 * i);
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(Unit(bytes, 2 * i + 2))) {
            const char32_t low = Unit(bytes, 2 * i + 2);
            // Each half carries ten bits: D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5. The
            // low half is then stepped over.
            AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            // Half a pair on its own becomes one replacement character, and the unit after it is
            // still decoded by itself.
            AppendUtf8(text, kReplacement);
        } else {
            AppendUtf8(text, unit);
        }
    }
    return text;
}

Gd3Reading ReadGd3Tag(ByteView bytes)
{
    Gd3Reading reading;
    if (bytes.size() < kGd3HeaderSize) {
        reading.problem = "the GD3 tag is cut short: the file ends " + std::to_string(bytes.size()) +
                          " bytes after its start, inside its 12-byte header";
        return reading;
    }
    const std::optional<std::uint32_t> length = Gd3DeclaredLength(bytes);
    if (!length) {
        reading.problem = "there is no GD3 tag where the header says (no \"Gd3 \" there)";
        return reading;
    }
    const ByteView body = bytes.subspan(kGd3HeaderSize);
    // Only too few bytes are a fault; any beyond the declared length are left out of `texts`
    // below.
    if (*length > body.size()) {
        reading.problem = "the GD3 tag declares " + std::to_string(*length) +
                          " bytes of text, but the file holds only " +
                          std::to_string(body.size()) + " after its header";
        return reading;
    }
    Gd3Tag tag;
    tag.version = ReadLittleEndian32(bytes, 4);
    const ByteView texts = body.first(*length);
    std::size_t start = 0;
    std::size_t read = 0;
    // Steps by whole units, so that zeros of two neighbours don't pass for a terminator: in 41 00
    // 00 01 the middle bytes are zero, but belong to U+0041 and U+0100. Two terminators in a row
    // give an empty text, which counts as read.
    for (std::size_t at = 0; read < kGd3Texts && at + 1 < texts.size(); at += 2) {
        if (texts[at] != 0 || texts[at + 1] != 0) continue;
        tag.texts[read++] = DecodeUtf16Le(texts.subspan(start, at - start));
        start = at + 2;
    }
    // Unlike the faults above, this one still returns the tag with the texts read so far.
    // Characters after the last terminator are not stored.
    if (read < kGd3Texts) {
        reading.problem = "the GD3 tag ends after " + std::to_string(read) + " of its " +
                          std::to_string(kGd3Texts) + " texts";
    }
    reading.tag = std::move(tag);
    return reading;
}

} // namespace vorlane
