/*
 * Works out where an output goes before anything is written. FindOutput follows the path's
 * symbolic links one by one and returns a target that is new, replaces a regular file, is a stream
 * or is standard output, or throws a VorlaneError that says why not. Only names and file
 * information are read, so no file is made or opened. CheckNotInput uses the identity in that
 * target to keep an output off its input, and DestinationOf turns it into a key for comparing
 * outputs.
 */
#include "io/Output.h"

#include "io/output/OutputErrors.h"
#include "io/output/Paths.h"
#include "vorlane/Error.h"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {

namespace {

bool EndsWithSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/';
}

std::string WithoutFinalSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// What the link `link` points to, as a path from here: relative to the link's own folder.
std::string LinkTarget(const std::string& link, const std::string& path)
{
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink adds no closing zero and cuts a long target without an error, so a length that
    // fills the whole buffer is taken as ENAMETOOLONG.
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        const int error = length < 0 ? errno : ENAMETOOLONG;
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot follow the symbolic link " + link + ": " + SystemMessage(error),
                           path);
    }
    const std::string target(buffer.data(), static_cast<std::size_t>(length));
    if (target.empty() || target.front() == '/') return target;
    const std::string folder = FolderOf(link);
    // A link "out/a.mid" to "../b.mid" gives "out/../b.mid"; for a link in the root, "/" becomes
    // empty so that the path doesn't start with two slashes.
    return (folder == "/" ? "" : folder) + "/" + target;
}

[[noreturn]] void ThrowFind(const std::string& path, const std::string& at, int error)
{
    switch (error) {
    case ENOENT: // only a name ending in '/' comes here
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "no such folder, and a file's name can't end with '/'", path);
    case ENOTDIR:
        throw VorlaneError(ErrorCode::OutputFolderMissing,
                           "cannot create the file: " + FolderOf(at) + " is not a folder", path);
    case ELOOP:
        ThrowLinkLoop(path);
    default:
        throw VorlaneError(ErrorCode::OutputNotWritable,
                           "cannot create the file: " + SystemMessage(error), path);
    }
}

// For a file to be created: its folder must be there.
void CheckFolderOf(const std::string& path, const std::string& file)
{
    const std::string folder = FolderOf(file);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) ThrowCreate(path, folder, ENOENT);
        // The added slash makes FolderOf in ThrowFind give back this folder itself, not its
        // parent.
        if (errno == ENOTDIR) ThrowFind(path, folder + "/", ENOTDIR);
        return; // the creation itself tells what is wrong
    }
    if (!S_ISDIR(info.st_mode)) ThrowCreate(path, folder, ENOTDIR);
}

// The target of a file that is there, from what lstat said of it.
OutputTarget Found(OutputTarget target, const std::string& at, const struct stat& info)
{
    target.file = WithoutFinalSlashes(at);
    target.identity = IdentityFrom(info);
    // Anything other than a regular file, such as a FIFO or a device, is a stream and gets no mode
    // or owner.
    if (!S_ISREG(info.st_mode)) {
        target.kind = OutputTarget::Kind::Stream;
        return target;
    }
    target.kind = OutputTarget::Kind::Replace;
    // Only the permission, set-id and sticky bits are kept: 0100644 becomes 0644.
    target.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    target.owner = static_cast<std::uint32_t>(info.st_uid);
    target.group = static_cast<std::uint32_t>(info.st_gid);
    return target;
}

} // namespace

OutputTarget FindOutput(const std::string& path)
{
    OutputTarget target;
    target.path = path;
    if (path.empty()) throw VorlaneError(ErrorCode::OutputNotWritable, "no output file given", path);
    if (path == kStandardStream) {
        target.kind = OutputTarget::Kind::StandardOutput;
        struct stat info {};
        // Standard output may be redirected to a file, even to the input itself; its identity lets
        // CheckNotInput see that.
        if (::fstat(STDOUT_FILENO, &info) == 0) target.identity = IdentityFrom(info);
        return target;
    }
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat info {};
        // lstat shows a link itself where stat would pass through it, so the loop follows each
        // link and `at` ends as the name of the real file.
        if (::lstat(at.c_str(), &info) != 0) {
            const int error = errno;
            // A missing name that ends in '/' could only be a folder, so it isn't taken as a new
            // file.
            if (error != ENOENT || EndsWithSlash(at)) ThrowFind(path, at, error);
            // Nothing there: a new file, as `>` makes through a dangling link too.
            target.kind = OutputTarget::Kind::Create;
            target.file = at;
            CheckFolderOf(path, at);
            return target;
        }
        if (S_ISLNK(info.st_mode)) {
            // With `links` counting from 0, 40 links are followed and the 41st throws.
            if (links == kMaxLinks) ThrowLinkLoop(path);
            at = LinkTarget(at, path);
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            throw VorlaneError(ErrorCode::OutputIsFolder, "this is a folder, not a file", path);
        }
        return Found(std::move(target), at, info);
    }
}

void CheckOutputPath(const std::string& path)
{
    FindOutput(path);
}

FileIdentity IdentityOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return IdentityFrom(info);
}

void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const OutputTarget& output)
{
    const FileIdentity& out = output.identity;
    // An inode number is unique only within its device, so both must match. FindOutput sets no
    // identity for a new file, which passes, as does any side whose identity is unknown.
    if (input.known && out.known && input.device == out.device && input.inode == out.inode) {
        throw VorlaneError(ErrorCode::OutputSameAsInput,
                           "the output would replace the input " + inputPath, output.path);
    }
}

void CheckNotInput(const FileIdentity& input, const std::string& inputPath,
                   const std::string& output)
{
    CheckNotInput(input, inputPath, FindOutput(output));
}

OutputDestination DestinationOf(const std::string& path)
{
    try {
        const OutputTarget target = FindOutput(path);
        switch (target.kind) {
        case OutputTarget::Kind::Create:
        case OutputTarget::Kind::Replace: {
            // The folder by its identity: a link on the way, or a folder mounted twice, is one.
            const FileIdentity folder = IdentityOf(FolderOf(target.file));
            if (folder.known) return {folder, FileNameOf(target.file)};
            break;
        }
        case OutputTarget::Kind::Stream:
        case OutputTarget::Kind::StandardOutput:
            if (target.identity.known) return {target.identity, {}};
            break;
        }
    } catch (const VorlaneError&) {
        // Its conversion will say what is wrong with it.
    }
    // The last resort compares the text only: "out//./x.mid" becomes "out/x.mid" without a look at
    // the disk.
    return {{}, std::filesystem::path(path).lexically_normal().string()};
}

} // namespace vorlane
