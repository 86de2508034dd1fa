/*
 * Composes an error's whole message once, at construction, and keeps its parts so the message can
 * be rebuilt for another file.
 */
#include "vorlane/Error.h"

#include <utility>

namespace vorlane {

namespace {

std::string Compose(ErrorCode code, const std::string& description, const std::string& file)
{
    std::string text;
    if (!file.empty()) {
        text += file;
        text += ": ";
    }
    text += description;
    text += " (error ";
    text += std::to_string(static_cast<int>(code));
    text += ')';
    return text;
}

} // namespace

// The base is initialised first, so Compose reads both strings before they are moved from.
VorlaneError::VorlaneError(ErrorCode code, std::string description, std::string file)
    : std::runtime_error(Compose(code, description, file)),
      code_(code),
      description_(std::move(description)),
      file_(std::move(file))
{
}

VorlaneError VorlaneError::withFile(const std::string& file) const
{
    // Built from the bare description, since what() already carries the number.
    return VorlaneError(code_, description_, file);
}

std::string FormatError(const VorlaneError& error)
{
    return error.what();
}

} // namespace vorlane
