#pragma once

#include <stdexcept>
#include <string>

namespace vorlane {

// Stable error numbers. They are shown to users and listed in docs/errors.md, so a number, once
// given out, keeps its meaning.
enum class ErrorCode : int {
    // Reading the input
    InputNotFound = 101,
    InputIsFolder = 102,
    InputUnreadable = 103,
    InputTooLarge = 104,
    InputChanged = 105, // a regular file ended before the size it had when it was opened

    // The command stream
    LogCutShort = 201,
    GapTooLong = 202,
    TrackTooLong = 203,
    NotALog = 204, // most of a .gym "log" is no command: converted, but told (--info: a problem)

    // The optional file header and packed logs
    HeaderCutShort = 301,
    PackedTooLarge = 302,
    PackedDamaged = 303,
    PackedEndsEarly = 304,
    PackedLargerThanDeclared = 305,
    PackedSmallerThanDeclared = 306,

    // Writing the output
    OutputIsFolder = 401,
    OutputFolderMissing = 402,
    OutputNotWritable = 403,
    OutputWriteFailed = 404,
    OutputSameAsInput = 405,
    OutputAlreadyWritten = 406, // two inputs of one batch map to the same output

    // VGM files
    VgmHeaderCutShort = 501,  // shorter than the 64-byte header, or no "Vgm " mark
    VgmDataOutsideFile = 502, // the data offset points outside the file or into the header
    VgmBlockOutsideFile = 503, // a data block runs past the end of the file
    VgmCommandCut = 504,      // the file ends inside a command
    VgmNoChips = 505,         // neither a YM2612 nor an SN76489 clock
    VgmUnknownCommand = 506,  // a command byte the format defines nothing for

    // The machine
    OutOfMemory = 901,
};

// The one error type of the core: a stable number, a one-line description and the file it
// concerns (empty while the failing code doesn't know the file yet).
class VorlaneError : public std::runtime_error {
public:
    VorlaneError(ErrorCode code, std::string description, std::string file = {});

    ErrorCode code() const noexcept { return code_; }
    int number() const noexcept { return static_cast<int>(code_); }
    const std::string& description() const noexcept { return description_; }
    const std::string& file() const noexcept { return file_; }

    // The same error, now naming the file it concerns.
    VorlaneError withFile(const std::string& file) const;

    // The same error naming `file`, unless it already names one (a deeper step knew better).
    VorlaneError namingFile(const std::string& file) const
    {
        return file_.empty() ? withFile(file) : *this;
    }

private:
    ErrorCode code_;
    std::string description_;
    std::string file_;
};

// "FILE: DESCRIPTION (error N)", or without the file when none is known.
std::string FormatError(const VorlaneError& error);

} // namespace vorlane
