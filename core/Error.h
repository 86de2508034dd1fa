#pragma once

#include <stdexcept>
#include <string>

namespace vorlane {

// Stable error numbers. They are shown to users and listed in the README, so a number, once
// given out, keeps its meaning.
enum class ErrorCode : int {
    // Reading the input
    InputNotFound = 101,
    InputIsFolder = 102,
    InputUnreadable = 103,
    InputTooLarge = 104,

    // The command stream
    LogCutShort = 201,
    GapTooLong = 202,
    TrackTooLong = 203,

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
