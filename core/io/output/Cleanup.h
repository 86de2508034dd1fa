#pragma once

// Named temporary files that a signal removes before it ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE), so that a stopped conversion leaves no stray file.

#include <cstddef>
#include <string>

namespace vorlane {

// How many names can be armed at once: one for each output being made.
constexpr std::size_t kCleanupSlots = 1024;
// No slot: all were taken.
constexpr std::size_t kNoSlot = kCleanupSlots;

// Arms a slot for `name` in `folder` (the file need not exist yet: it is armed before it is
// made, so that no moment leaves it unknown); kNoSlot when all are taken or the name is too long.
// The first call installs the handlers, where the program left those signals at their default.
std::size_t ArmCleanup(int folder, const std::string& name);

// Frees `slot` (kNoSlot is left alone) and sets it to kNoSlot.
void DisarmCleanup(std::size_t& slot);

} // namespace vorlane
