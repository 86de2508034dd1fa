#include "text/Text.h"

#include <cstdio>
#include <utility>

namespace vorlane {

void AppendUtf8(std::string& text, char32_t code)
{
    const auto put = [&text](char32_t value) { text.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | code >> 6);
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | code >> 12);
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | code >> 18);
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

std::string DecodeWindows1252(ByteView bytes)
{
    // 0x80-0x9F; the five bytes Windows-1252 leaves undefined keep their own code points.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (byte == 0) break;
        AppendUtf8(text, byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char32_t{byte});
    }
    return text;
}

std::string HexByte(unsigned value, const char* prefix)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = prefix;
    text += kHex[(value >> 4) & 0x0F];
    text += kHex[value & 0x0F];
    return text;
}

namespace {

// How many bytes the UTF-8 character at `at` takes, or 0 when the bytes there are not UTF-8 (a
// stray continuation byte, a character cut short, an overlong form, a surrogate, past U+10FFFF).
std::size_t Utf8Length(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

// Unicode's format characters (category Cf, as of Unicode 15.1): invisible, and some of them
// (the bidirectional controls U+202A-U+202E, U+2066-U+2069) reorder what a terminal shows after
// them, so that a name could seem to end in another extension.
constexpr std::pair<char32_t, char32_t> kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormatCharacter(char32_t code)
{
    for (const auto& [first, last] : kFormatCharacters)
        if (code >= first && code <= last) return true;
    return false;
}

// The code point of the well-formed UTF-8 character of `length` bytes at `at`.
char32_t CodePoint(const std::string& text, std::size_t at, std::size_t length)
{
    char32_t code = static_cast<unsigned char>(text[at]) & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
    return code;
}

// \u009B, or \U000E0001 past the first plane, as C and Python write them.
std::string CodeEscape(char32_t code)
{
    char escaped[16];
    if (code > 0xFFFF)
        std::snprintf(escaped, sizeof escaped, "\\U%08X", static_cast<unsigned>(code));
    else
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
    return escaped;
}

std::string Escaped(const std::string& text, bool quote)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\' || (quote && byte == '"')) {
            escaped += '\\';
            escaped += static_cast<char>(byte);
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped += HexByte(byte, "\\x");
        } else if (byte < 0x80) {
            escaped += static_cast<char>(byte);
        } else if (const std::size_t length = Utf8Length(text, i); length == 0) {
            escaped += HexByte(byte, "\\x");
        } else {
            // The C1 controls U+0080-U+009F, and the format characters.
            const char32_t code = CodePoint(text, i, length);
            if (code < 0xA0 || IsFormatCharacter(code)) {
                escaped += CodeEscape(code);
            } else {
                escaped.append(text, i, length);
            }
            i += length;
            continue;
        }
        ++i;
    }
    return escaped;
}

// m:ss.cc, or h:mm:ss.cc from an hour on.
std::string FormatCentiseconds(std::uint64_t centiseconds)
{
    const std::uint64_t seconds = centiseconds / 100;
    const std::uint64_t minutes = seconds / 60;
    char text[64];
    if (minutes < 60) {
        std::snprintf(text, sizeof text, "%llu:%02llu.%02llu",
                      static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(centiseconds % 100));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%02llu",
                      static_cast<unsigned long long>(minutes / 60),
                      static_cast<unsigned long long>(minutes % 60),
                      static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(centiseconds % 100));
    }
    return text;
}

} // namespace

std::string EscapeForTerminal(const std::string& text)
{
    return Escaped(text, false);
}

std::string QuoteText(const std::string& text)
{
    return '"' + Escaped(text, true) + '"';
}

std::string FormatTime(std::uint64_t count, std::uint64_t perSecond)
{
    return FormatCentiseconds((count * 100 + perSecond / 2) / perSecond);
}

std::string FormatDuration(std::uint64_t frames)
{
    constexpr std::uint64_t kFramesPerSecond = 60;
    return FormatTime(frames, kFramesPerSecond);
}

} // namespace vorlane
