#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/Scratch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlane {

// Bytes that grow at their end: held in memory up to `memoryBytes`, then moved to a temporary
// file without a name in $TMPDIR (/tmp when unset), so that a track of gigabytes doesn't take
// the memory of the process. The file (a ScratchFile) goes when the bytes are cleared or dropped,
// or when the process ends, however it ends. Errors of the file are VorlaneError naming its
// folder.
class SpillingBytes {
public:
    // What is held in memory before the bytes go to a file.
    static constexpr std::size_t kMemoryBytes = std::size_t{16} << 20;
    // The pieces ForEachPiece hands over from the file.
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    explicit SpillingBytes(std::size_t memoryBytes = kMemoryBytes) : memoryBytes_(memoryBytes) {}
    SpillingBytes(const SpillingBytes&) = delete;
    SpillingBytes& operator=(const SpillingBytes&) = delete;
    ~SpillingBytes();

    void Append(ByteView bytes);
    // Drops every byte, and the file with them.
    void clear() noexcept;

    std::uint64_t size() const { return file_ ? file_->size() : memory_.size(); }
    bool empty() const { return size() == 0; }
    // Whether the bytes are in the file.
    bool spilled() const { return file_ != nullptr; }

    // Hands every byte to `take` in order, in pieces of at most kPieceBytes from the file.
    void ForEachPiece(const std::function<void(ByteView)>& take) const;

private:
    std::size_t memoryBytes_;
    Bytes memory_;
    std::unique_ptr<ScratchFile> file_;
};

} // namespace vorlane
