#pragma once

#include "vorlane/Bytes.h"
#include "vorlane/Scratch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
#include <type_traits>

namespace vorlane {

// Records of one kind, numbered as they are added: the first `memoryRecords` in memory, the
// others in a temporary file, so that a log with a new patch at every note (millions of them)
// holds no more than a fixed share of them. Those in the file are read and written one at a time
// (the system keeps the file's pages), the last ones added wait in memory to go there together.
template <typename T>
class SpillArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpillArray(std::size_t memoryRecords) : memoryRecords_(memoryRecords) {}

    std::size_t size() const { return memory_.size() + fileRecords_ + pending_.size(); }
    std::size_t memoryRecords() const { return memoryRecords_; }

    void push_back(const T& record)
    {
        if (memory_.size() < memoryRecords_) {
            // Once the records fill a large buffer, room for all that stay in memory is mapped
            // at once: only the pages written are touched, where growing by copies would touch
            // twice as many, fresh each time.
            if (memory_.size() == memory_.capacity() && (memory_.size() + 1) * sizeof(T) >= kLargeBufferBytes)
                memory_.reserve(memoryRecords_);
            memory_.push_back(record);
            return;
        }
        pending_.push_back(record);
        if (pending_.size() == kPendingRecords) Flush();
    }

    T Get(std::size_t i) const
    {
        if (i < memory_.size()) return memory_[i];
        std::size_t at = i - memory_.size();
        if (at >= fileRecords_) return pending_[at - fileRecords_];
        T record;
        file_->Read(static_cast<std::uint64_t>(at) * sizeof(T), reinterpret_cast<std::uint8_t*>(&record), sizeof(T));
        return record;
    }

    void Set(std::size_t i, const T& record)
    {
        if (i < memory_.size()) {
            memory_[i] = record;
            return;
        }
        const std::size_t at = i - memory_.size();
        if (at >= fileRecords_) {
            pending_[at - fileRecords_] = record;
            return;
        }
        file_->Write(static_cast<std::uint64_t>(at) * sizeof(T),
                     ByteView(reinterpret_cast<const std::uint8_t*>(&record), sizeof(T)));
    }

    // Direct access to one in memory (i < memoryRecords(), and added).
    T& InMemory(std::size_t i) { return memory_[i]; }
    std::span<const T> memory() const { return memory_; }

    // Reads records of the array a piece at a time, so that a walk through those in the file
    // costs a read a piece, not one a record. The array must not change meanwhile.
    class Cursor {
    public:
        explicit Cursor(const SpillArray& array) : array_(array) {}
        T Get(std::size_t i)
        {
            if (i < array_.memory_.size()) return array_.memory_[i];
            const std::size_t at = i - array_.memory_.size();
            if (at >= array_.fileRecords_) return array_.pending_[at - array_.fileRecords_];
            if (at < first_ || at >= first_ + count_) {
                if (!piece_) piece_ = std::make_unique<T[]>(kPendingRecords);
                first_ = at - at % kPendingRecords;
                count_ = std::min(kPendingRecords, array_.fileRecords_ - first_);
                array_.file_->Read(static_cast<std::uint64_t>(first_) * sizeof(T),
                                   reinterpret_cast<std::uint8_t*>(piece_.get()), count_ * sizeof(T));
            }
            return piece_[at - first_];
        }

    private:
        const SpillArray& array_;
        std::unique_ptr<T[]> piece_;
        std::size_t first_ = 0; // of the records in the file held in piece_
        std::size_t count_ = 0;
    };

    // Calls `each(i, record)` for every record from `from` on, in order.
    template <typename Each>
    void ForEach(Each&& each, std::size_t from = 0) const
    {
        Cursor cursor(*this);
        for (std::size_t i = from; i < size(); ++i) each(i, cursor.Get(i));
    }

private:
    static constexpr std::size_t kPendingRecords = std::max<std::size_t>(1, (std::size_t{64} << 10) / sizeof(T));

    void Flush()
    {
        if (!file_) file_ = std::make_unique<ScratchFile>();
        file_->Append(ByteView(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size() * sizeof(T)));
        fileRecords_ += pending_.size();
        pending_.clear();
    }

    std::size_t memoryRecords_;
    LargeVector<T> memory_;
    std::unique_ptr<ScratchFile> file_;
    std::size_t fileRecords_ = 0;
    std::vector<T> pending_;
};

} // namespace vorlane
