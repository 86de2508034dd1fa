#include "text/Text.h"

#include <cstdio>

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
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xC2 && next < 0xA0) {
                escaped += HexByte(next, "\\u00"); // U+0080-U+009F, the C1 controls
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
