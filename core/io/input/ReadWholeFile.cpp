#include "io/Input.h"
#include "io/input/OpenInput.h"

#include <algorithm>

namespace vorlane {

Bytes ReadWholeFile(const std::string& path, std::uint64_t limit)
{
    bool regular = false;
    std::uint64_t fileSize = 0;
    FileDescriptor fd(OpenInput(path, limit, regular, fileSize));
    const auto size = static_cast<std::size_t>(fileSize);

    // A regular file is read in one go into a buffer of its size; a pipe or device grows the
    // buffer as it yields, up to the same limit.
    Bytes bytes;
    std::size_t capacity = regular ? size : std::size_t{64} * 1024;
    bytes.resize(capacity);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (regular) break; // read as much as the file held when it was opened
            if (bytes.size() >= limit) {
                // One more byte tells a file of exactly the limit from a larger one.
                std::uint8_t probe = 0;
                if (ReadSome(fd.get(), &probe, 1, path) == 0) break;
                ThrowTooLong(path, limit);
            }
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(bytes.size()) * 2)));
        }
        const std::size_t got = ReadSome(fd.get(), bytes.data() + filled, bytes.size() - filled, path);
        if (got == 0) {
            if (regular) ThrowChanged(path, filled, size);
            break;
        }
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace vorlane
