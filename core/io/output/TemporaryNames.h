#pragma once

// Where temporary files lie and what they are called.

#include "io/output/Cleanup.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace vorlane {

// Whether a temporary file may be made without a name (O_TMPFILE); see AllowUnnamedTemporaryFiles.
bool UnnamedTemporaryFilesAllowed();

// A fresh name for a temporary file beside `file`: hidden, and with only the start of the file's
// name, so that a file named at the system's longest still has one.
std::string TemporaryName(const std::string& file);

// Where the temporary file of a stream's output lies: $TMPDIR, else /tmp.
std::string TemporaryFolder();

// What one try of a temporary name came to.
enum class NameTry {
    Made,  // the name is taken by the file now
    Taken, // another file has it: the next name is tried
    Failed, // errno says why; no other name would do better
};

// What TryTemporaryNames came to.
enum class Naming {
    Done,   // `name` is the file's, armed in `slot`
    Failed, // errno says why (EEXIST: a hundred names were taken); `slot` is free again
    NoSlot, // every slot was taken: too many outputs are being made at once
};

// Tries fresh names beside `file` in `folder`, each armed for removal by a signal (in `slot`)
// before `make(name)` tries it, until one is Made. When `make` throws, `slot` stays armed, for
// the caller to free.
template <typename Make>
Naming TryTemporaryNames(int folder, const std::string& file, std::size_t& slot, std::string& name,
                         Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryName(file);
        slot = ArmCleanup(folder, candidate);
        if (slot == kNoSlot) return Naming::NoSlot;
        const NameTry tried = make(candidate);
        if (tried == NameTry::Made) {
            name = std::move(candidate);
            return Naming::Done;
        }
        const int error = errno;
        DisarmCleanup(slot);
        errno = error;
        if (tried == NameTry::Failed) return Naming::Failed;
    }
    return Naming::Failed;
}

} // namespace vorlane
