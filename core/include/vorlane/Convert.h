#pragma once

// The one path of a conversion, the same for the window, the command line, batches and both
// modes: the input file, the source of its chip writes, the plain translation or the faithful
// listener, the MIDI writer, and the output replaced atomically.

#include "vorlane/Bytes.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Limits.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorlane {

struct ConversionOptions {
    bool faithful = false; // sound like the chip; else the plain conversion
    FaithfulOptions faithfulOptions;
    std::size_t chunkBytes = kReadChunkBytes; // the pieces the input is read in
    // Told the count of new bytes each time a piece of the input has been read.
    std::function<void(std::uint64_t)> onRead;
    // The faithful conversion of a long log hears it on one thread while a second writes the
    // voices' tracks; false keeps it to one, for callers that convert several files at once.
    bool secondThread = true;
};

// What one conversion did.
struct ConversionResult {
    std::uint64_t inputBytes = 0;  // read from the input
    std::uint64_t outputBytes = 0; // of the MIDI file written
    TempoGrid tempo;               // the beat grid of a faithful file
    // Set when the input, read as a .gym log, was mostly bytes that are no command of one (a
    // picture, a text, an empty file): converted all the same, but worth telling. NotALog,
    // naming the input.
    std::optional<VorlaneError> notALog;
};

// Converts the file at `input` and replaces the file at `output` with the MIDI file, checking
// first that the output can be a file and isn't the input. The output's symbolic links are
// followed: the file they lead to is replaced in its own folder, keeping its owner, group and
// mode where the process may set them. A FIFO or device is written to, not replaced. "-" is
// standard input as the input and standard output as the output. The input is read in chunks
// and a plain track goes to the output's temporary file as it is made, so that memory doesn't
// follow the sizes. On any failure (a signal that ends the process included) nothing is written,
// an existing output stays as it was, and the VorlaneError names the file concerned; running out
// of memory is OutOfMemory naming the input.
ConversionResult ConvertFile(const std::string& input, const std::string& output,
                             const ConversionOptions& options = {});

// Whether outputs are made as files without a name until they are whole, where the system allows
// (the default). Off, every output goes through a named temporary file, as where the system
// doesn't allow it (the signals named in ConvertFile remove it): for the tests of that way.
void SetUnnamedTemporaryFiles(bool allowed);

// The MIDI file that ConvertFile would write for a file holding `fileBytes`; the same errors,
// without a file name.
Bytes ConvertBytes(ByteView fileBytes, const ConversionOptions& options = {},
                   ConversionResult* result = nullptr);

// The plain conversion of a file's bytes: ConvertBytes with the default options.
Bytes ConvertLog(ByteView fileBytes);

} // namespace vorlane
