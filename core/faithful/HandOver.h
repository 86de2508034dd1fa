#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlane {

// Items made one at a time and taken in blocks, in the order they were made, by `take`: on the
// maker's own thread, or on a thread of the hand-over's own while the maker goes on, so that
// making and taking share the work of a long song between two processors. Either way `take`
// sees the same blocks; an error it throws stops the taking and reaches the maker (Failed,
// Finish) as it was.
template <typename Item>
class HandOver {
public:
    using Take = std::function<void(std::span<Item>)>;

    HandOver(Take take, bool ownThread, std::size_t blockItems = 1024)
        : take_(std::move(take)), blocks_(1, std::vector<Item>(blockItems))
    {
        if (ownThread) {
            // The taker's thread takes one block while the maker fills the next ones.
            blocks_.resize(kBlocks, std::vector<Item>(blockItems));
            try {
                thread_ = std::thread([this] { TakeAll(); });
            } catch (const std::system_error&) {
                // No thread to be had: the maker takes its blocks itself.
                blocks_.resize(1);
            }
        }
        StartBlock();
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver()
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = ended_ = true;
        }
        filled_.notify_all();
        emptied_.notify_all();
        thread_.join();
    }

    // The next item to fill in (its old content left as it was).
    Item& Next()
    {
        if (next_ == end_) Pass();
        return *next_++;
    }

    // Whether taking has failed, so that the maker may stop: Finish then throws the error.
    bool Failed()
    {
        if (!thread_.joinable()) return error_ != nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        return error_ != nullptr;
    }

    // Every item made is taken (or taking has failed); throws what `take` threw, again each time
    // it is called. Call it after the last item.
    void Finish()
    {
        if (next_ != begin_) Pass();
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = true;
            }
            filled_.notify_all();
            thread_.join();
        }
        if (error_) std::rethrow_exception(error_);
    }

private:
    static constexpr std::size_t kBlocks = 8;
    // A side that had to wait is woken once the other has made this many blocks (or room for
    // them), not at each one: where one side is the slower, the other would else sleep and wake
    // again for every block, and each wake costs more than a block's handing over.
    static constexpr std::size_t kWakeBlocks = kBlocks / 2;

    // The block made_ % the blocks, to be filled.
    void StartBlock()
    {
        std::vector<Item>& block = blocks_[made_ % blocks_.size()];
        begin_ = next_ = block.data();
        end_ = begin_ + block.size();
    }

    // Hands the block being filled over and starts the next.
    void Pass()
    {
        const auto count = static_cast<std::size_t>(next_ - begin_);
        if (!thread_.joinable()) {
            next_ = begin_;
            if (error_ != nullptr) return;
            try {
                take_(std::span<Item>(begin_, count));
            } catch (...) {
                error_ = std::current_exception();
            }
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sizes_[made_ % kBlocks] = count;
        ++made_;
        if (takerWaiting_ && made_ - taken_ >= kWakeBlocks) filled_.notify_one();
        // The next block to fill must not be one the taker has yet to take.
        if (made_ - taken_ == kBlocks && error_ == nullptr) {
            makerWaiting_ = true;
            emptied_.wait(lock, [this] { return kBlocks - (made_ - taken_) >= kWakeBlocks || error_ != nullptr; });
            makerWaiting_ = false;
        }
        lock.unlock();
        StartBlock();
    }

    void TakeAll()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (made_ == taken_ && !stop_ && !ended_) {
                takerWaiting_ = true;
                filled_.wait(lock, [this] { return stop_ || ended_ || made_ - taken_ >= kWakeBlocks; });
                takerWaiting_ = false;
            }
            if (stop_ || (ended_ && made_ == taken_)) return;
            const std::size_t block = taken_ % kBlocks;
            const std::size_t count = sizes_[block];
            lock.unlock();
            std::exception_ptr error;
            try {
                take_(std::span<Item>(blocks_[block].data(), count));
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            ++taken_;
            if (error) error_ = error;
            if (makerWaiting_ && (error || kBlocks - (made_ - taken_) >= kWakeBlocks)) emptied_.notify_one();
            if (error) return;
        }
    }

    Take take_;
    std::vector<std::vector<Item>> blocks_;
    // The block being filled, block made_ % the blocks: its first item, the next to fill and
    // its end.
    Item* begin_ = nullptr;
    Item* next_ = nullptr;
    Item* end_ = nullptr;
    std::size_t made_ = 0; // blocks handed over
    // Shared with the taker's thread, under the mutex.
    std::size_t sizes_[kBlocks] = {};
    std::size_t taken_ = 0;
    bool ended_ = false;
    bool stop_ = false;
    bool makerWaiting_ = false; // for room: the taker wakes it (emptied_)
    bool takerWaiting_ = false; // for blocks: the maker wakes it (filled_)
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable emptied_;
    std::thread thread_;
};

} // namespace vorlane
