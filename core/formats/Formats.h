#pragma once

#include "stream/ChipWrites.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"

#include <cstdint>
#include <memory>

namespace vorlane {

struct SourceOptions {
    // The pieces unpacked or translated bytes are handed over in.
    std::size_t chunkBytes = kReadChunkBytes;
    // How many frames a second a log timed in samples (a VGM) is cut into: 0 takes the file's
    // own rate. The plain conversion counts 60 whatever the file says.
    double frameRate = kNtscFrameRate;
    // Whether a VGM's DAC sample writes are handed over: the plain conversion hears nothing of
    // them, so it reads faster without.
    bool dacSamples = true;
};

// Recognises the file that `raw` hands over by its first bytes, not its name, and opens the
// source of its chip writes: a gzip stream is unpacked as it is read and recognised again; a
// file that begins with "Vgm " is a VGM; anything else is a .gym log, bare, behind a GYMX
// header, or with its commands packed.
// `expectedSize` (0 if not known) is the file's size. Throws VorlaneError (without a file name)
// for a file whose start is already wrong (a GYMX header cut short, a declared size too large).
std::unique_ptr<ChipWriteSource> OpenChipWrites(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options = {});

} // namespace vorlane
