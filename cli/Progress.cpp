/*
 * Builds and redraws a one-line status on a terminal, estimating the time left from the average
 * speed since construction. Draw has Text compose the line and marks it as showing; Clear erases
 * it only when so marked. Other output belongs between a Clear and the next Draw, or it lands on
 * the status line.
 */
#include "Progress.h"

#include <cmath>
#include <cstdio>

namespace vorlane {

namespace {

// A single conversion shorter than this shows no progress at all.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr const char* kClearToEnd = "\033[K";

std::string Rate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1e9) std::snprintf(text, sizeof text, "%.1f GB/s", bytesPerSecond / 1e9);
    else if (bytesPerSecond >= 1e6) std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    else std::snprintf(text, sizeof text, "%.0f kB/s", bytesPerSecond / 1e3);
    return text;
}

std::string Clock(double seconds)
{
    // Rounded up, so 59.2 seconds reads 1:00 and a wait above zero never reads 0:00.
    const auto whole = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

ProgressLine::ProgressLine(std::ostream& err, bool enabled, bool batch, std::size_t files,
                           std::uint64_t totalBytes)
    : err_(err), enabled_(enabled), batch_(batch), files_(files), totalBytes_(totalBytes),
      start_(std::chrono::steady_clock::now())
{
}

std::string ProgressLine::Text(std::chrono::steady_clock::duration elapsed) const
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto bytes = bytes_.load(std::memory_order_relaxed);
    std::string text = "vorlane-cli: ";
    if (batch_) text += std::to_string(filesDone_) + " of " + std::to_string(files_) + " files, ";
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    text += Rate(rate);
    // With a rate of 0, or a total that is 0 or already reached, no time is shown: the division
    // would have no meaning and the unsigned subtraction could wrap.
    if (rate > 0 && totalBytes_ > bytes) {
        text += ", " + Clock(static_cast<double>(totalBytes_ - bytes) / rate) + " left";
    }
    return text;
}

void ProgressLine::Draw()
{
    if (!enabled_) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (!batch_ && elapsed < kQuietStart) return;
    // The new text may be shorter than the last, so what remains of the row is erased after it.
    err_ << '\r' << Text(elapsed) << kClearToEnd << std::flush;
    shown_ = true;
}

void ProgressLine::Clear()
{
    if (!shown_) return;
    err_ << '\r' << kClearToEnd << std::flush;
    shown_ = false;
}

} // namespace vorlane
