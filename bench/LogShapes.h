#pragma once

#include "vorlane/Bytes.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorlane::bench {

// The kinds of log the converter is timed on.
enum class LogShape {
    Capture,      // bursts of 0x2A sample writes, sparse notes on six channels, a few PSG writes
    FrameHeavy,   // long runs of frame bytes between rare notes
    NoteHeavy,    // key-off, frequency and key-on on all six channels, every frame
    IgnoredHeavy, // writes to registers that convert to nothing
};

constexpr LogShape kAllShapes[] = {LogShape::Capture, LogShape::FrameHeavy, LogShape::NoteHeavy,
                                   LogShape::IgnoredHeavy};

std::string_view ShapeName(LogShape shape);
std::optional<LogShape> ShapeNamed(std::string_view name);

// A bare log of whole commands, at least `minBytes` long, the same bytes on every call.
Bytes ComposeLog(LogShape shape, std::size_t minBytes);

// The same writes as a VGM file (version 1.71), as rips have them: the DAC samples in one data
// block, played by 0x8n commands spread over their frame; each frame's waits add up to 735
// samples, so the file converts as the log does.
Bytes LogAsVgm(const Bytes& log);

} // namespace vorlane::bench
