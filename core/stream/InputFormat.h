#pragma once

#include "stream/ChipWrites.h"
#include "vorlane/Bytes.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a format's opener is given: the file's first bytes (at least as many as the longest
// `headBytes` of the formats, where the file is that long), the rest of the file, and how the
// file was reached.
struct OpenRequest {
    Bytes head;
    NextChunk rest;              // what follows `head`
    std::uint64_t expectedSize;  // of the whole file as read; 0 if not known
    bool insideGzip;             // the bytes are what a gzip file unpacks to
    const SourceOptions& options;
    // Opens what a container unpacks to, recognised again (a container in a container is not).
    std::function<std::unique_ptr<ChipWriteSource>(NextChunk inner)> openInside;
};

// One input format: how its files are recognised by their first bytes, and opened. The formats
// are tried in one table's order; the last takes any file.
struct InputFormat {
    const char* name;
    std::size_t headBytes; // how many first bytes it needs to recognise and open a file
    bool (*recognises)(ByteView head, bool insideGzip);
    std::unique_ptr<ChipWriteSource> (*open)(OpenRequest request);
};

// Hands over `head` from `skip` on, then what `rest` hands over: the start of a file that had
// to be read before its format was known goes first.
NextChunk Prefixed(Bytes head, std::size_t skip, NextChunk rest);

} // namespace vorlane
