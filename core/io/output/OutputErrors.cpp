/*
 * Turns a system error met while making an output into a VorlaneError: the code tells the kind of
 * failure, the message gives the reason, and `path` goes along to name the output.
 */
#include "io/output/OutputErrors.h"

#include "io/Files.h"
#include "vorlane/Error.h"

#include <cerrno>

namespace vorlane {

void ThrowLinkLoop(const std::string& path)
{
    throw VorlaneError(ErrorCode::OutputNotWritable,
                       "cannot create the file: its symbolic links go round in a loop, or through "
                       "more than " + std::to_string(kMaxLinks) + " links",
                       path);
}

void ThrowCreate(const std::string& path, const std::string& folder, int error)
{
    switch (error) {
    case ENOENT:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: the folder " + folder + " does not exist",
                           path);
    case ENOTDIR:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: " + folder + " is not a folder", path);
    case EACCES:
    case EPERM:
    case EROFS:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    // A full disk or a used-up quota counts as a failed write, not as a path that can't be
    // written.
    case ENOSPC:
    case EDQUOT:
        throw VorlaneError(ErrorCode::OutputWriteFailed,
                           "cannot write the file: " + SystemMessage(error), path);
    // No break is needed: ThrowLinkLoop never returns.
    case ELOOP:
        ThrowLinkLoop(path);
    default:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    }
}

} // namespace vorlane
