#include "io/output/Cleanup.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace vorlane {

namespace {

// A fixed table, since a signal handler can neither allocate nor take a lock. A slot is armed
// only while its name and folder are whole. Nothing in it but zeros at the start, so that the
// table takes no room in the program file and no memory until it is used.
struct CleanupSlot {
    std::atomic<int> state{0};
    int folder = 0; // set before the slot is armed
    char name[NAME_MAX + 1] = {};
};
constexpr int kSlotFree = 0;
constexpr int kSlotBusy = 1;
constexpr int kSlotArmed = 2;
CleanupSlot cleanupSlots[kCleanupSlots];

// The signals whose default action ends the process and that a user or a system sends to stop a
// program: a closed pipe behind the report (SIGPIPE) ends a batch too.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void RemoveTemporariesAndEnd(int signal)
{
    for (CleanupSlot& slot : cleanupSlots) {
        if (slot.state.load(std::memory_order_acquire) == kSlotArmed) {
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
    // SA_RESETHAND has put the default action back: raised again, the signal ends the process
    // with its own status as soon as this returns.
    ::raise(signal);
}

void InstallCleanupHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = RemoveTemporariesAndEnd;
        sigemptyset(&action.sa_mask);
        for (const int signal : kCleanupSignals) sigaddset(&action.sa_mask, signal);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
        for (const int signal : kCleanupSignals) {
            struct sigaction old {};
            if (::sigaction(signal, nullptr, &old) != 0) continue;
            // A signal the program ignores (nohup's SIGHUP) or handles itself stays so.
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

} // namespace

std::size_t ArmCleanup(int folder, const std::string& name)
{
    InstallCleanupHandlers();
    if (name.size() > NAME_MAX) return kNoSlot;
    for (std::size_t i = 0; i < kCleanupSlots; ++i) {
        CleanupSlot& slot = cleanupSlots[i];
        int expected = kSlotFree;
        if (!slot.state.compare_exchange_strong(expected, kSlotBusy)) continue;
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.state.store(kSlotArmed, std::memory_order_release);
        return i;
    }
    return kNoSlot;
}

void DisarmCleanup(std::size_t& slot)
{
    if (slot == kNoSlot) return;
    cleanupSlots[slot].state.store(kSlotFree, std::memory_order_release);
    slot = kNoSlot;
}

} // namespace vorlane
