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
        changed_.notify_all();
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
            changed_.notify_all();
            thread_.join();
        }
        if (error_) std::rethrow_exception(error_);
    }

private:
    static constexpr std::size_t kBlocks = 8;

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
        changed_.notify_all();
        // The next block to fill must not be one the taker has yet to take.
        changed_.wait(lock, [this] { return made_ - taken_ < kBlocks || error_ != nullptr; });
        lock.unlock();
        StartBlock();
    }

    void TakeAll()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || made_ > taken_ || ended_; });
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
            lock.unlock();
            changed_.notify_all();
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
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

} // namespace vorlane
