#pragma once

// Text for people: what the files' own encodings become (UTF-8), and how bytes, times and any
// text are shown on a terminal.

#include "vorlane/Bytes.h"

#include <cstdint>
#include <string>

namespace vorlane {

// Appends the code point `code` (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& text, char32_t code);

// Windows-1252 text up to its first 0 byte, as UTF-8; the five bytes the code page leaves
// undefined keep their own code points.
std::string DecodeWindows1252(ByteView bytes);

// `value`'s low byte as two upper-case hex digits behind `prefix`: "0x2A", "\x1B".
std::string HexByte(unsigned value, const char* prefix = "0x");

// `text` safe to print on a terminal, in one line: control characters (C0, DEL, C1, and so every
// escape sequence) shown as \n, \t, \r, \x1B or \u009B, Unicode's format characters (the
// bidirectional controls among them) as \u202E or \U000E0001, bytes that are not UTF-8 as \xFF,
// and a backslash doubled.
std::string EscapeForTerminal(const std::string& text);

// `text` escaped as EscapeForTerminal does, its double quotes too, in quotes.
std::string QuoteText(const std::string& text);

// `count` units of which `perSecond` make a second, as m:ss.cc (h:mm:ss.cc from an hour on),
// rounded to the nearest hundredth.
std::string FormatTime(std::uint64_t count, std::uint64_t perSecond);

// A duration of `frames` at 60 frames a second, as FormatTime shows it.
std::string FormatDuration(std::uint64_t frames);

} // namespace vorlane
