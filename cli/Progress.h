#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace vorlane {

// One line of progress on a terminal, redrawn in place: files done of all, bytes a second, time
// left. Conversions on any thread add what they read; only the thread that prints draws it.
class ProgressLine {
public:
    // `enabled` false draws nothing ever (stderr is not a terminal, or --quiet). A batch shows the
    // line at once; a single conversion only once it has run for a while.
    ProgressLine(std::ostream& err, bool enabled, bool batch, std::size_t files,
                 std::uint64_t totalBytes);

    // Safe from any thread.
    void AddBytes(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // Whether the line is drawn at all.
    bool enabled() const { return enabled_; }

    // The printing thread's own.
    void FileDone() { ++filesDone_; }
    void Draw();
    void Clear();

    // The text of the line, for tests: what Draw shows after `elapsed`.
    std::string Text(std::chrono::steady_clock::duration elapsed) const;

private:
    std::ostream& err_;
    bool enabled_;
    bool batch_;
    std::size_t files_;
    std::uint64_t totalBytes_;
    std::size_t filesDone_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
};

} // namespace vorlane
