/*
 * Checks against the real file system how logs are read, how MIDI output is put in place and what
 * each failure reports. A typical test lays out files, makes one call that succeeds or throws a
 * given ErrorCode, then compares contents and folder listings to show that old output is intact
 * and no temporary file remains. The tests climb from plain reads and writes, through the output
 * modes and the spilling buffer, to whole conversions by ConvertFile or by TranslateGym followed
 * by WriteMidiFile, which share TrackData, GymData and Channels. Process-wide settings such as the
 * umask, TMPDIR, the file size limit and signal handling are put back by guard objects or explicit
 * calls. Tests that need root, an ordinary user or a mount skip themselves where they can't have
 * it.
 */
#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "io/Input.h"
#include "io/Output.h"
#include "vorlane/Files.h"
#include "support/Expect.h"
#include "support/LargestAllocation.h"
#include "support/TestUtil.h"
#include "vorlane/basVorlane.h"
#include "basVorlaneState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using test::Hex;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::ExpectError;

// 32 bytes, longer than the short outputs written over it, so a write that failed to shorten the
// file would leave a visible tail.
const std::vector<std::uint8_t> kOldContent = Hex("DE AD BE EF DE AD BE EF DE AD BE EF DE AD BE EF "
                                                  "DE AD BE EF DE AD BE EF DE AD BE EF DE AD BE EF");

bool IsRoot()
{
    // The effective user ID, not the real one, is what the kernel's file permission checks go by.
    return ::geteuid() == 0;
}

// Tests that need file permissions to hold live in the suite Permissions. Root ignores them, so
// as root they skip, and CI runs this suite again as an unprivileged user (tests/run_unprivileged.sh).
constexpr const char* kRootIgnoresPermissions =
    "root ignores file permissions; CI runs the Permissions suite again as an unprivileged user";

TEST(ReadWholeFile, ReadsEveryByte)
{
    TempDir dir;
    std::vector<std::uint8_t> bytes(100000);
    // Since 7 is odd, the low byte runs through all 256 values before it repeats, so lost, shifted
    // or text-translated bytes show up. Index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    WriteFile(dir / "log.gym", bytes);
    EXPECT_EQ(test::ToVector(ReadWholeFile(dir / "log.gym")), bytes);
    // An empty log is valid input: it reads as no bytes and raises no error.
    WriteFile(dir / "empty.gym", {});
    EXPECT_TRUE(ReadWholeFile(dir / "empty.gym").empty());
}

TEST(ReadWholeFile, ReportsWhatIsWrongAndCreatesNothing)
{
    TempDir dir;
    const std::string missing = dir / "missing.gym";
    auto error = ExpectError(ErrorCode::InputNotFound, [&] { ReadWholeFile(missing); });
    // Pins the layout of the whole message: the path as it was passed, the description, then the
    // error number.
    EXPECT_EQ(error.what(), missing + ": no such file (error 101)");
    EXPECT_FALSE(fs::exists(missing));

    // A folder missing on the way to the file gets the same code as a missing file.
    error = ExpectError(ErrorCode::InputNotFound, [&] { ReadWholeFile(dir / "no/such/folder.gym"); });

    error = ExpectError(ErrorCode::InputIsFolder, [&] { ReadWholeFile(dir.path().string()); });
    EXPECT_EQ(error.description(), "this is a folder, not a file");

    // The size limit is inclusive: 11 bytes against a limit of 10 is refused, and the same 11
    // bytes against a limit of 11 are read.
    WriteFile(dir / "big.gym", std::vector<std::uint8_t>(11, 0));
    error = ExpectError(ErrorCode::InputTooLarge, [&] { ReadWholeFile(dir / "big.gym", 10); });
    EXPECT_EQ(error.description(), "the file is 11 bytes long; the largest log read is 10 bytes");
    EXPECT_EQ(ReadWholeFile(dir / "big.gym", 11).size(), 11u);
}

TEST(Permissions, ReadWholeFileReportsAnUnreadableFile)
{
    if (IsRoot()) GTEST_SKIP() << kRootIgnoresPermissions;
    TempDir dir;
    WriteFile(dir / "locked.gym", Hex("00"));
    // Clearing every permission bit shuts out the owner as well, so the file is found but can't be
    // opened.
    fs::permissions(dir / "locked.gym", fs::perms::none);
    const auto error = ExpectError(ErrorCode::InputUnreadable, [&] { ReadWholeFile(dir / "locked.gym"); });
    EXPECT_EQ(error.description(), "cannot read the file: permission denied");
}

TEST(WriteFileAtomically, ReplacesALongerFileWithNoBytesLeftBehind)
{
    TempDir dir;
    const std::string out = dir / "out.mid";
    WriteFile(out, kOldContent);
    // Mode 0640 differs from the 0644 a new file gets under the common umask of 022, so a
    // replacement made with default permissions would be noticed.
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto a = Hex("01 02 03");
    const auto b = Hex("04");
    // The output is passed as a list of pieces that must land back to back: three bytes and one
    // byte make a four-byte file, where 32 bytes stood before.
    WriteFileAtomically(out, {ByteView(a), ByteView(b)});
    EXPECT_EQ(ReadFile(out), Hex("01 02 03 04"));
    // The replacement keeps the old file's permissions, and no temporary file remains.
    EXPECT_EQ(fs::status(out).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.mid"});
}

TEST(WriteFileAtomically, UsesThePathExactlyAsGiven)
{
    TempDir dir;
    WriteFile(dir / "keep.mid", kOldContent);
    const auto bytes = Hex("01");
    // An asterisk is an ordinary character in a file name here. Were the path expanded as a
    // pattern, it would match keep.mid and overwrite it.
    WriteFileAtomically(dir / "*.mid", {ByteView(bytes)});
    EXPECT_EQ(ReadFile(dir / "keep.mid"), kOldContent);
    EXPECT_EQ(ReadFile(dir / "*.mid"), bytes);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"*.mid", "keep.mid"}));
}

TEST(WriteFileAtomically, WritesAFileWhoseNameIsAsLongAsTheSystemAllows)
{
    // The temporary file beside it must not need a longer name than the target itself.
    TempDir dir;
    // 251 letters and the four of ".mid" make 255 bytes, the usual limit for one name on Linux, so
    // a temporary name built by adding a suffix to this one would be refused.
    const std::string name = std::string(251, 'a') + ".mid";
    WriteFile(dir / name, kOldContent);
    const auto bytes = Hex("01 02");
    WriteFileAtomically(dir / name, {ByteView(bytes)});
    EXPECT_EQ(ReadFile(dir / name), bytes);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
}

// One path that can't be written. The test folder is made while the test runs, so the table holds
// a relative path and a {dir} placeholder that the test body fills in.
struct BadOutputCase {
    const char* name;
    const char* path; // relative to the test folder
    ErrorCode code;
    const char* description; // with {dir} for the test folder
};

// Names the case instead of dumping its bytes.
void PrintTo(const BadOutputCase& c, std::ostream* os) { *os << c.name; }

class BadOutputTest : public ::testing::TestWithParam<BadOutputCase> {};

// Each case goes through the bare writer and then through the whole conversion, and both must give
// the same code, description and path.
TEST_P(BadOutputTest, FailsWithoutTouchingAnything)
{
    const BadOutputCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "folder");
    WriteFile(dir / "folder/inside.mid", kOldContent);
    WriteFile(dir / "a.txt", kOldContent);
    WriteFile(dir / "in.gym", Hex("01 28 F0 00"));
    // The two links name each other, so following either one goes round without end. Making them
    // works because a symbolic link's target isn't checked on creation.
    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
    // The link itself can be read, but the folder its target lies in doesn't exist, so the target
    // can't be created through it.
    fs::create_symlink("missing/away.mid", dir / "away.mid");
    // Taken after the whole layout is in place, so that any entry added or removed by either call
    // shows in the comparison at the end.
    const auto before = dir.Entries();

    const std::string path = dir / c.path;
    std::string description = c.description;
    // 5 is the length of "{dir}". Only the first one is replaced, which is enough as long as a
    // description names the folder once; descriptions without it pass through unchanged.
    if (const auto at = description.find("{dir}"); at != std::string::npos)
        description.replace(at, 5, dir.path().string());
    const auto bytes = Hex("01 02");
    auto error = ExpectError(c.code, [&] { WriteFileAtomically(path, {ByteView(bytes)}); });
    EXPECT_EQ(error.description(), description);
    // The error names the path the caller gave, not the folder or link target at which the attempt
    // failed.
    EXPECT_EQ(error.file(), path);
    // The whole conversion says the same, and reads the input only once the output can be.
    error = ExpectError(c.code, [&] { ConvertFile(dir / "in.gym", path); });
    EXPECT_EQ(error.description(), description);
    EXPECT_EQ(error.file(), path);

    EXPECT_EQ(dir.Entries(), before);
    EXPECT_EQ(ReadFile(dir / "a.txt"), kOldContent);
    EXPECT_EQ(ReadFile(dir / "folder/inside.mid"), kOldContent);
    // Entries lists the top level only, so the subfolder is counted separately to catch a
    // temporary file left inside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "folder"), fs::directory_iterator()), 1);
}

// The cases differ in what stands in the way: a folder at the target, a missing folder, a plain
// file used as a folder, a name ending in a slash, or links that lead nowhere. "a.txt/" counts as
// a file used as a folder, because the slash asks for a folder of that name.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadOutputTest,
    ::testing::Values(
        BadOutputCase{"Folder", "folder", ErrorCode::OutputIsFolder, "this is a folder, not a file"},
        BadOutputCase{"FolderWithSlash", "folder/", ErrorCode::OutputIsFolder,
                      "this is a folder, not a file"},
        BadOutputCase{"MissingFolder", "missing/out.mid", ErrorCode::OutputFolderMissing,
                      "cannot create the file: the folder {dir}/missing does not exist"},
        BadOutputCase{"ThroughAFile", "a.txt/out.mid", ErrorCode::OutputFolderMissing,
                      "cannot create the file: {dir}/a.txt is not a folder"},
        // Nothing there: not "a folder", which it isn't.
        BadOutputCase{"NameEndingInASlash", "new.mid/", ErrorCode::OutputFolderMissing,
                      "no such folder, and a file's name can't end with '/'"},
        BadOutputCase{"FileNameEndingInASlash", "a.txt/", ErrorCode::OutputFolderMissing,
                      "cannot create the file: {dir}/a.txt is not a folder"},
        BadOutputCase{"LoopOfLinks", "loop1", ErrorCode::OutputNotWritable,
                      "cannot create the file: its symbolic links go round in a loop, or through "
                      "more than 40 links"},
        BadOutputCase{"LinkIntoAMissingFolder", "away.mid", ErrorCode::OutputFolderMissing,
                      "cannot create the file: the folder {dir}/missing does not exist"}),
    test::CaseName());

TEST(Permissions, WriteFileAtomicallyLeavesAReadOnlyFileAsItWas)
{
    if (IsRoot()) GTEST_SKIP() << kRootIgnoresPermissions;
    TempDir dir;
    WriteFile(dir / "locked.mid", kOldContent);
    // Renaming a new file over this one needs write permission on the folder, not on the file, so
    // the rename alone would succeed. The refusal has to come from looking at the target's own
    // permissions.
    fs::permissions(dir / "locked.mid", fs::perms::owner_read);
    const auto bytes = Hex("01");
    ExpectError(ErrorCode::OutputNotWritable,
                [&] { WriteFileAtomically(dir / "locked.mid", {ByteView(bytes)}); });
    EXPECT_EQ(ReadFile(dir / "locked.mid"), kOldContent);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"locked.mid"});
}

TEST(Permissions, WriteFileAtomicallyLeavesAReadOnlyFolderAsItWas)
{
    if (IsRoot()) GTEST_SKIP() << kRootIgnoresPermissions;
    TempDir dir;
    fs::create_directory(dir / "ro");
    WriteFile(dir / "ro/old.mid", kOldContent);
    // Read and execute without write: old.mid can still be looked up and read, but no temporary
    // file can be created beside it.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const auto bytes = Hex("01");
    ExpectError(ErrorCode::OutputNotWritable,
                [&] { WriteFileAtomically(dir / "ro/old.mid", {ByteView(bytes)}); });
    EXPECT_EQ(ReadFile(dir / "ro/old.mid"), kOldContent);
}

// A log whose MIDI file is about 24 KB: 3000 key-ons, each 8 bytes of track.
std::vector<std::uint8_t> LongLog()
{
    std::vector<std::uint8_t> log;
    // Each round is a three-byte key-on and a one-byte wait, so the log has 12000 bytes. The track
    // gets about twice that, 24000 bytes, which is past both the 4096-byte limit and the 16k disk
    // used further down.
    for (int i = 0; i < 3000; ++i) log.insert(log.end(), {0x01, 0x28, 0xF0, 0x00});
    return log;
}

// Lists one folder's names in sorted order, because a directory iterator gives them in no fixed
// order and the tests compare whole lists.
std::vector<std::string> EntriesOf(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Lowers the largest file this process may write, and ignores the signal that crossing it sends,
// for the life of the object.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops. By default SIGXFSZ ends the process; ignored,
    // the write that crosses the limit fails with EFBIG and the code under test can report it.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        // Only the soft limit changes. The hard limit stays where it was, so an unprivileged
        // process may raise the soft one again in the destructor.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse: the limit goes back up before the signal gets its old handler,
    // so there is no moment when a long write could end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    // A copy would restore the old limit and handler when it died, while the first object still
    // relied on the lowered ones.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST(WriteFileAtomically, AFolderThatTakesNoFilesIsNotCalledMissing)
{
    // Only root gets as far as the creation itself; others are refused /proc's permissions first.
    if (!IsRoot()) GTEST_SKIP() << "only root may try to create a file in /proc";
    const auto bytes = Hex("01");
    // Creating a file in /proc fails with the error "no such file or directory" although the
    // folder exists. Reported as it comes, that would wrongly say the folder is missing.
    const auto error =
        ExpectError(ErrorCode::OutputNotWritable, [&] { WriteFileAtomically("/proc/x.mid", {ByteView(bytes)}); });
    EXPECT_EQ(error.what(), std::string("/proc/x.mid: cannot create the file: the folder /proc does not "
                                        "let files be created in it (error 403)"));
}

TEST(DestinationOf, TwoPathsLeadToOneFileThroughLinksButNotByResemblance)
{
    TempDir dir;
    fs::create_directory(dir / "o");
    WriteFile(dir / "o/there.mid", kOldContent);
    fs::create_symlink("there.mid", dir / "o/to-there.mid");
    fs::create_symlink("to-there.mid", dir / "o/to-to-there.mid");
    // Replacing a file by rename gives one name a new file and leaves the other name on the old
    // one, so hard links to a regular file count as two destinations.
    fs::create_hard_link(dir / "o/there.mid", dir / "o/hard.mid");
    fs::create_symlink("new.mid", dir / "o/to-new.mid"); // dangling: new.mid is made through it
    fs::create_symlink("o", dir / "folder-link");
    ::mkfifo((dir / "o/pipe.mid").c_str(), 0600);
    fs::create_symlink("pipe.mid", dir / "o/to-pipe.mid");
    // A FIFO is written in place and not replaced, so both of its names reach the same reader and
    // count as one destination, unlike the hard link above.
    fs::create_hard_link(dir / "o/pipe.mid", dir / "o/pipe-too.mid");
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"o/there.mid", "o/to-there.mid", true},          // a link to a file that is there
        {"o/there.mid", "o/to-to-there.mid", true},       // a chain of links
        {"o/pipe.mid", "o/pipe-too.mid", true},           // two names of one FIFO
        {"o/new.mid", "o/to-new.mid", true},              // a link to a file not made yet
        {"o/new.mid", "folder-link/new.mid", true},       // a link on the way to the folder
        {"o/new.mid", "o/./new.mid", true},               // one name, spelt two ways
        {"o/pipe.mid", "o/to-pipe.mid", true},            // a FIFO
        {"o/new.mid", "o/New.mid", false},                // names that only look alike
        {"o/there.mid", "o/hard.mid", false},             // a file replaced leaves its other name
        {"o/there.mid", "o/new.mid", false},              // one there, one not
        {"o/to-new.mid", "o/to-there.mid", false},        // links to two files
        {"o/missing/x.mid", "o/missing/./x.mid", true},   // can't be outputs: by their plain names
        {"o/missing/x.mid", "o/missing/y.mid", false},
    };
    // Compares the two results with each other and not with fixed text. The last two rows can't be
    // outputs at all, yet asking for their destination must still give an answer and not throw.
    for (const auto& c : cases) {
        EXPECT_EQ(DestinationOf(dir / c.a) == DestinationOf(dir / c.b), c.same) << c.a << " and " << c.b;
    }
    // Nothing was made or changed on the way.
    EXPECT_EQ(EntriesOf(dir / "o"), (std::vector<std::string>{"hard.mid", "pipe-too.mid", "pipe.mid", "there.mid",
                                                             "to-new.mid", "to-pipe.mid", "to-there.mid",
                                                             "to-to-there.mid"}));
    EXPECT_EQ(ReadFile(dir / "o/there.mid"), kOldContent);
}

// Every way an output can be written, with the temporary file unnamed (the default) and named
// (where the system can't make one without a name).
class OutputWays : public ::testing::TestWithParam<bool> {
protected:
    // The parameter is true for a named temporary file, hence the negation: true switches the
    // unnamed kind off.
    void SetUp() override { SetUnnamedTemporaryFiles(!GetParam()); }
    // The setting outlives the fixture, so the default is put back for the tests that run
    // afterwards and don't choose a way themselves.
    void TearDown() override { SetUnnamedTemporaryFiles(true); }
    TempDir dir;
    const std::vector<std::uint8_t> bytes = Hex("4D 54 68 64 01 02 03");
};

// Gives each parameter a readable suffix in the test's name in place of "true" or "false" or an
// index. Only letters, digits and underscores are allowed there.
std::string WayName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "NamedTemporary" : "UnnamedTemporary";
}

TEST_P(OutputWays, ALinkIsFollowedToTheFileItNamesWhichIsReplacedInItsOwnFolder)
{
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub/real.mid", kOldContent);
    fs::permissions(dir / "sub/real.mid", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("sub/real.mid", dir / "link.mid");
    fs::create_symlink("link.mid", dir / "link2.mid"); // a chain of two
    // Two links are followed here: link2.mid to link.mid, then to sub/real.mid. A rename onto the
    // path as given would replace link2.mid itself and leave real.mid with its old bytes.
    WriteFileAtomically(dir / "link2.mid", {ByteView(bytes)});
    EXPECT_EQ(ReadFile(dir / "sub/real.mid"), bytes);
    EXPECT_EQ(fs::read_symlink(dir / "link.mid"), "sub/real.mid");
    EXPECT_EQ(fs::read_symlink(dir / "link2.mid"), "link.mid");
    EXPECT_EQ(fs::status(dir / "sub/real.mid").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.mid", "link2.mid", "sub"}));
    // The replacement is prepared in the target's folder, not the link's, so both folders are
    // checked for leftovers.
    EXPECT_EQ(EntriesOf(dir / "sub"), std::vector<std::string>{"real.mid"});
}

TEST_P(OutputWays, ADanglingLinkCreatesItsTarget)
{
    fs::create_symlink("new.mid", dir / "link.mid");
    WriteFileAtomically(dir / "link.mid", {ByteView(bytes)});
    EXPECT_EQ(ReadFile(dir / "new.mid"), bytes);
    // The new file appears under the name the link holds, and the link stays a link.
    EXPECT_TRUE(fs::is_symlink(dir / "link.mid"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.mid", "new.mid"}));
}

TEST_P(OutputWays, AFifoIsWrittenToAndStaysAFifo)
{
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::vector<std::uint8_t> received;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs its
    // own thread; on one thread the write would wait forever.
    std::thread reader([&] { received = ReadFile(dir / "pipe"); });
    WriteFileAtomically(dir / "pipe", {ByteView(bytes)});
    // The reader finishes when the writer closes its end. Only after the join may this thread look
    // at received.
    reader.join();
    EXPECT_EQ(received, bytes);
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"pipe"});
}

TEST_P(OutputWays, ADeviceIsWrittenToAndStaysADevice)
{
    struct stat before {};
    ASSERT_EQ(::stat("/dev/null", &before), 0);
    // Reaches the device a second way, so both the direct path and a link to it are covered.
    fs::create_symlink("/dev/null", dir / "null.mid");
    WriteFileAtomically("/dev/null", {ByteView(bytes)});
    WriteFileAtomically(dir / "null.mid", {ByteView(bytes)});
    struct stat after {};
    ASSERT_EQ(::stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // The same device numbers and the same inode show that the node itself was kept. A file
    // renamed over it would have another inode and would not be a character device.
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"null.mid"});
}

TEST_P(OutputWays, StandardOutputGetsTheBytes)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Keeps a second descriptor for the real standard output, since dup2 on the next line closes
    // the one in use.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe[1], STDOUT_FILENO);
    ::close(pipe[1]);
    // The error is caught and kept, not checked at once, because anything the test framework
    // printed now would go into the pipe.
    const auto error = test::ErrorOf([&] { WriteFileAtomically(kStandardStream, {ByteView(bytes)}); });
    ::dup2(saved, STDOUT_FILENO); // the pipe's writing end closes with it
    ::close(saved);
    std::vector<std::uint8_t> received(64);
    // The seven bytes fit in the pipe's buffer, so they can be read after the write without a
    // second thread. With the writing ends closed, the read returns 0 if nothing was written and
    // doesn't wait.
    const ssize_t got = ::read(pipe[0], received.data(), received.size());
    ::close(pipe[0]);
    ASSERT_FALSE(error) << error->what();
    // A failed read returns -1, which would turn into an enormous size when made unsigned, so it
    // counts as no bytes.
    received.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    EXPECT_EQ(received, bytes);
}

TEST_P(OutputWays, AReplacedFileKeepsItsOwnerGroupAndMode)
{
    if (!IsRoot()) GTEST_SKIP() << "only root may give a file to another user";
    WriteFile(dir / "theirs.mid", kOldContent);
    // Any owner other than root would do: a replacement made by root and not handed over would
    // belong to user 0.
    ASSERT_EQ(::chown((dir / "theirs.mid").c_str(), 65534, 65534), 0);
    // 0604 gives others more than the group, a combination an ordinary umask wouldn't produce by
    // chance, so finding it afterwards means it was copied.
    ASSERT_EQ(::chmod((dir / "theirs.mid").c_str(), 0604), 0);
    WriteFileAtomically(dir / "theirs.mid", {ByteView(bytes)});
    struct stat info {};
    ASSERT_EQ(::stat((dir / "theirs.mid").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    // The mask 07777 drops the bits for the file's type and keeps the permissions together with
    // the set-ID and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(ReadFile(dir / "theirs.mid"), bytes);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"theirs.mid"});
}

TEST_P(OutputWays, ANewFileGetsTheModeTheUmaskLeaves)
{
    // A new file starts from 0666, and a umask of 027 takes away group write and everything for
    // others, leaving 0640. A temporary file's private 0600 mode would fail here.
    const mode_t old = ::umask(027);
    WriteFileAtomically(dir / "new.mid", {ByteView(bytes)});
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new.mid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A signal that ends the process while the output is being written leaves the old file whole and
// nothing beside it: unnamed, there is nothing to remove; named, the handler removes it.
TEST_P(OutputWays, ASignalDuringTheWriteLeavesNothingBehind)
{
    // The signal has to strike a separate process, so each round forks a child that starts the
    // write and is killed in the middle of it.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        WriteFile(dir / "out.mid", kOldContent);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // OutputFile is used directly, because WriteFileAtomically would carry the write to
            // its end and leave no point at which to raise the signal.
            OutputFile file(FindOutput(dir / "out.mid"));
            file.Write(ByteView(bytes));
            // Named, the file must be there to be removed; unnamed, nothing may be.
            const bool seen = dir.Entries().size() == 2;
            // Two entries mean out.mid and a temporary file beside it. The child leaves through
            // _exit so that its copy of TempDir isn't destroyed, which would clear the folder the
            // parent still checks. Status 3 means the wrong kind of temporary file, and 4 that the
            // signal didn't end the process.
            if (seen != GetParam()) ::_exit(3);
            ::raise(signal);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must die of the signal itself. A handler that cleaned up and then exited
        // normally would hide from the parent process why it ended.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.mid"});
    }
}

TEST_P(OutputWays, AWriteCutOffPartWayLeavesTheOldFileAndNothingElse)
{
    // Written before the limit is set, because the log's own 12000 bytes would already cross it.
    WriteFile(dir / "long.gym", LongLog());
    WriteFile(dir / "out.mid", kOldContent);
    {
        // The inner block restores the limit before the checks, so that whatever they write isn't
        // cut off.
        const FileSizeLimit limit(4096);
        ExpectError(ErrorCode::OutputWriteFailed, [&] { ConvertFile(dir / "long.gym", dir / "out.mid"); });
    }
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"long.gym", "out.mid"}));
}

// Bool() yields false and true, so each OutputWays test runs once with each kind of temporary
// file.
INSTANTIATE_TEST_SUITE_P(Temporaries, OutputWays, ::testing::Bool(), WayName);

// Every byte of `bytes`, from memory or from its file.
std::vector<std::uint8_t> Held(const SpillingBytes& bytes)
{
    std::vector<std::uint8_t> all;
    bytes.ForEachPiece([&all](ByteView piece) { all.insert(all.end(), piece.begin(), piece.end()); });
    return all;
}

// Sets $TMPDIR for the life of the object.
class TemporaryFolderIs {
public:
    explicit TemporaryFolderIs(const std::string& folder)
    {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderIs()
    {
        // An empty old_ stands for a variable that was not set, so it is removed and not set to an
        // empty string, which programs may treat differently.
        if (old_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_.c_str(), 1);
    }

private:
    std::string old_;
};

TEST(SpillingBytes, KeepsEveryByteInOrderOnEitherSideOfTheMemoryLimit)
{
    TempDir tmp;
    // Declared after tmp and so destroyed before it: TMPDIR no longer names the folder by the time
    // the folder is removed.
    const TemporaryFolderIs folder(tmp.path().string());
    struct Case {
        const char* name;
        std::vector<std::size_t> appends; // sizes, against a limit of 16 bytes
        bool spilled;
    };
    // The limit is inclusive: 10 + 6 = 16 bytes stay in memory, while 10 + 7 = 17 go to the file.
    // The last case also appends zero bytes after the spill, which must change nothing.
    const Case cases[] = {
        {"nothing", {}, false},
        {"up to the limit", {10, 6}, false},
        {"one byte past it", {10, 7}, true},
        {"one append larger than the limit", {40}, true},
        {"many after the spill", {15, 1, 1, 100, 3, 0, 5000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpillingBytes bytes(16);
        std::vector<std::uint8_t> expected;
        for (const std::size_t size : c.appends) {
            std::vector<std::uint8_t> piece(size);
            // The first value of a piece depends on how much came before, so swapped or repeated
            // pieces show up. After 15 bytes a one-byte piece holds 15 * 7 + 3 = 108, and the next
            // one 16 * 7 + 3 = 115.
            for (auto& byte : piece) byte = static_cast<std::uint8_t>(expected.size() * 7 + 3 + (&byte - piece.data()));
            bytes.Append(piece);
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(bytes.spilled(), c.spilled);
        EXPECT_EQ(bytes.size(), expected.size());
        EXPECT_EQ(Held(bytes), expected);
        // The file has no name: nothing is left behind, whatever ends the process.
        EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
        // Clearing returns the buffer to its first state, with no bytes and no longer spilled, not
        // merely to an empty file.
        bytes.clear();
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(bytes.spilled());
        EXPECT_EQ(Held(bytes), std::vector<std::uint8_t>{});
    }
}

TEST(SpillingBytes, AFolderThatIsNotThereIsAnErrorNamingIt)
{
    TempDir tmp;
    const std::string missing = tmp / "missing";
    const TemporaryFolderIs folder(missing);
    SpillingBytes bytes(4);
    // Three bytes fit the limit of four, so no file is needed and the missing folder goes
    // unnoticed. The next append makes five, and only then is the folder used and the error
    // raised.
    bytes.Append(Hex("01 02 03"));
    const auto error = ExpectError(ErrorCode::OutputNotWritable, [&] { bytes.Append(Hex("04 05")); });
    // The error names the temporary folder and not the output, since that is the path the user has
    // to put right.
    EXPECT_EQ(error.file(), missing);
    EXPECT_NE(error.description().find("cannot make the temporary file in " + missing), std::string::npos)
        << error.description();
}

// The window's two calls over module state.
class ModuleTest : public ::testing::Test {
protected:
    TempDir dir;
    // A log that leaves channel 0 sounding note 69 with its frequency bytes set.
    const std::vector<std::uint8_t> tuneLog = Hex("01 A4 24 01 A0 3B 01 28 F0 00 00");
    // A log that keys channel 0 on with no frequency write of its own.
    const std::vector<std::uint8_t> bareKeyLog = Hex("00 01 28 F0 00 01 28 00");
};

TEST_F(ModuleTest, ConvertsAndEndsTheTrack)
{
    WriteFile(dir / "in.gym", tuneLog);
    TranslateGym(dir / "in.gym");
    // Two events of four bytes, each led by a delta time of 0: note 0 is released, then note 0x45
    // = 69 is struck with velocity 127. The log's final wait adds no bytes by itself.
    EXPECT_EQ(Held(TrackData), Hex("00 80 00 00 00 90 45 7F"));
    EXPECT_EQ(GymData.path, dir / "in.gym");
    WriteMidiFile(dir / "out.mid");
    // WriteMidiFile, not TranslateGym, appends the End of Track event, so the track in memory
    // grows from 8 to 12 bytes.
    EXPECT_EQ(Held(TrackData), Hex("00 80 00 00 00 90 45 7F 00 FF 2F 00"));
    EXPECT_EQ(ReadFile(dir / "out.mid"), test::ToVector(ConvertLog(tuneLog)));
    // 22 bytes are the 14-byte header chunk and the 8 bytes that open the track chunk; the 12 are
    // the track itself.
    EXPECT_EQ(ReadFile(dir / "out.mid").size(), 22u + 12u);
}

TEST_F(ModuleTest, EveryConversionStartsFromASilentChip)
{
    WriteFile(dir / "tune.gym", tuneLog);
    WriteFile(dir / "bare.gym", bareKeyLog);
    // The same log is converted before and after another one. Any note or frequency that survived
    // from the tune would change the second result.
    TranslateGym(dir / "bare.gym");
    WriteMidiFile(dir / "first.mid");
    TranslateGym(dir / "tune.gym");
    WriteMidiFile(dir / "tune.mid");
    // After the tune, the bare log still releases note 0 and keys note 0, not note 69.
    TranslateGym(dir / "bare.gym");
    WriteMidiFile(dir / "second.mid");
    EXPECT_EQ(ReadFile(dir / "second.mid"), ReadFile(dir / "first.mid"));
    EXPECT_EQ(Channels[0].Note, 0);
}

TEST_F(ModuleTest, AFailedReadLeavesTheStateAsItWas)
{
    WriteFile(dir / "tune.gym", tuneLog);
    TranslateGym(dir / "tune.gym");
    // The log can't be opened, so the call fails before it resets anything: the path, the track
    // and the channel of the previous log are all still there.
    ExpectError(ErrorCode::InputNotFound, [&] { TranslateGym(dir / "gone.gym"); });
    EXPECT_EQ(GymData.path, dir / "tune.gym");
    EXPECT_EQ(Held(TrackData), Hex("00 80 00 00 00 90 45 7F"));
    EXPECT_EQ(Channels[0].Note, 69);
}

TEST_F(ModuleTest, ACutLogNamesTheFileAndTheOutputStays)
{
    // Three one-byte waits fill bytes 0 to 2. The command 0x01 at byte 3 needs two bytes after it
    // and gets only one.
    WriteFile(dir / "cut.gym", Hex("00 00 00 01 28"));
    WriteFile(dir / "out.mid", kOldContent);
    const auto error = ExpectError(ErrorCode::LogCutShort, [&] { TranslateGym(dir / "cut.gym"); });
    EXPECT_EQ(error.what(), (dir / "cut.gym") +
                                ": the log ends inside a command (0x01 at byte 3) (error 201)");
    // Unlike a log that can't be opened, one that fails while being converted leaves the track
    // empty, so half a tune can't be written out afterwards.
    EXPECT_TRUE(TrackData.empty());
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
}

TEST_F(ModuleTest, RunningOutOfMemoryIsAnErrorNamingTheLog)
{
    std::vector<std::uint8_t> log;
    // 300000 bytes of log, whose key-ons would make 800000 bytes of track, far beyond the 262144
    // bytes allowed below.
    for (int i = 0; i < 100000; ++i) log.insert(log.end(), {0x01, 0x28, 0xF0});
    WriteFile(dir / "big.gym", log);
    // Declared outside the block so that the error outlives the allocation limit and its text is
    // checked with memory available again. The first value is only a placeholder.
    VorlaneError error(ErrorCode::OutOfMemory, "");
    {
        const test::AllocationLimit machine(256 * 1024);
        error = ExpectError(ErrorCode::OutOfMemory, [&] { TranslateGym(dir / "big.gym"); });
    }
    EXPECT_EQ(error.what(), (dir / "big.gym") + ": not enough memory to convert this log (error 901)");
    EXPECT_TRUE(TrackData.empty());
}

TEST_F(ModuleTest, WritingToAFolderChangesNothing)
{
    WriteFile(dir / "in.gym", tuneLog);
    TranslateGym(dir / "in.gym");
    ExpectError(ErrorCode::OutputIsFolder, [&] { WriteMidiFile(dir.path().string()); });
    // The refusal comes before the track is touched: with End of Track appended first, it would
    // have 12 bytes.
    EXPECT_EQ(TrackData.size(), 8u); // no End of Track appended
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.gym"});
}

TEST_F(ModuleTest, ATrackPastTheMemoryLimitGoesToAFileAndIsWrittenAsTheCommandLineWritesIt)
{
    TempDir tmp;
    const TemporaryFolderIs folder(tmp.path().string());
    // Key-ons of eight track bytes each, to a little past what the track keeps in memory.
    const std::size_t keyOns = SpillingBytes::kMemoryBytes / 8 + 1000;
    std::vector<std::uint8_t> log;
    log.reserve(3 * keyOns);
    for (std::size_t i = 0; i < keyOns; ++i) log.insert(log.end(), {0x01, 0x28, 0xF0});
    WriteFile(dir / "long.gym", log);
    TranslateGym(dir / "long.gym");
    EXPECT_TRUE(TrackData.spilled());
    EXPECT_EQ(TrackData.size(), 8 * keyOns);
    WriteMidiFile(dir / "long.mid");
    // The track read back from its temporary file must give the same bytes as the in-memory
    // conversion of the same log.
    EXPECT_EQ(ReadFile(dir / "long.mid"), test::ToVector(ConvertLog(log)));
    EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
}

TEST_F(ModuleTest, AStopAskedForStopsTheNextCallOnceAndTheOutputStays)
{
    WriteFile(dir / "tune.gym", tuneLog);
    WriteFile(dir / "out.mid", kOldContent);
    // Nothing is running yet, so the request stays pending until the next call takes it up and
    // throws.
    StopConversion();
    EXPECT_THROW(TranslateGym(dir / "tune.gym"), ConversionStopped);
    EXPECT_TRUE(TrackData.empty());
    TranslateGym(dir / "tune.gym"); // the stop was answered
    StopConversion();
    // The pending stop also reaches the writing step, which gives up before the old output is
    // replaced.
    EXPECT_THROW(WriteMidiFile(dir / "out.mid"), ConversionStopped);
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out.mid", "tune.gym"}));
    // After a stopped write the log is translated afresh, and the two calls then run as if nothing
    // had happened.
    TranslateGym(dir / "tune.gym");
    WriteMidiFile(dir / "out.mid");
    EXPECT_EQ(ReadFile(dir / "out.mid"), test::ToVector(ConvertLog(tuneLog)));
}

TEST_F(ModuleTest, AStopFromAnotherThreadEndsAConversionUnderWay)
{
    // A log from a FIFO: the conversion waits for its next piece while the stop is asked for.
    const std::string fifo = dir / "slow.gym";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain bool is enough: the thread sets it and this one reads it only after the join, which
    // orders the two.
    bool stopped = false;
    std::thread conversion([&] {
        try {
            TranslateGym(fifo);
        } catch (const ConversionStopped&) {
            stopped = true;
        }
    });
    std::vector<std::uint8_t> keyOns;
    for (int i = 0; i < 100000; ++i) keyOns.insert(keyOns.end(), {0x01, 0x28, 0xF0});
    // The last key-on may find the FIFO closed by the stopped conversion.
    struct sigaction ignore {};
    struct sigaction old {};
    // By default, writing to a FIFO that no one reads any more ends the process. With SIGPIPE
    // ignored, the write just fails.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    // This open waits until the conversion has opened the FIFO for reading, so from here on
    // TranslateGym is known to be running.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    // 300000 bytes are more than a pipe's usual 64 KB buffer, so this write returns only after the
    // conversion has taken in a good part of the log.
    EXPECT_EQ(::write(writer, keyOns.data(), keyOns.size()), ssize_t(keyOns.size()));
    // Asked for while the conversion waits for more or walks what it has; one more key-on
    // wakes it either way.
    StopConversion();
    // Either result is fine: three bytes written if the conversion still reads, or an error if it
    // has already closed the FIFO.
    [[maybe_unused]] const ssize_t last = ::write(writer, keyOns.data(), 3);
    ::close(writer);
    // Joined before the old SIGPIPE action returns and before stopped and TrackData, which the
    // other thread writes, are read.
    conversion.join();
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(TrackData.empty());
}

TEST(ConvertFile, WritesWhatTheCoreGivesAndReportsTheSizes)
{
    TempDir dir;
    const auto log = Hex("01 A4 24 01 A0 3B 01 28 F0 00 01 28 00");
    WriteFile(dir / "in.gym", log);
    WriteFile(dir / "out.mid", kOldContent);
    const auto summary = ConvertFile(dir / "in.gym", dir / "out.mid");
    const auto expected = test::ToVector(ConvertLog(log));
    EXPECT_EQ(ReadFile(dir / "out.mid"), expected);
    // The summary counts whole files: 13 bytes of log here, and on the output side the MIDI
    // headers along with the track.
    EXPECT_EQ(summary.inputBytes, log.size());
    EXPECT_EQ(summary.outputBytes, expected.size());
}

TEST(ConvertFile, FailuresWriteNothing)
{
    TempDir dir;
    // A complete wait, then the command 0x03 with nothing after it, so the log ends in the middle
    // of a command.
    WriteFile(dir / "cut.gym", Hex("00 03"));
    WriteFile(dir / "out.mid", kOldContent);
    auto error = ExpectError(ErrorCode::LogCutShort, [&] { ConvertFile(dir / "cut.gym", dir / "out.mid"); });
    EXPECT_EQ(error.file(), dir / "cut.gym");
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);

    error = ExpectError(ErrorCode::InputNotFound, [&] { ConvertFile(dir / "gone.gym", dir / "new.mid"); });
    // The output is checked before the log is read, and that check must not leave an empty file
    // behind when the log turns out to be missing.
    EXPECT_FALSE(fs::exists(dir / "new.mid"));

    // Naming the input as the output would destroy the log.
    WriteFile(dir / "song.gym", Hex("00"));
    // The extra "/./" makes the two paths differ as text while they name one file, so comparing
    // the strings wouldn't be enough.
    error = ExpectError(ErrorCode::OutputSameAsInput,
                        [&] { ConvertFile(dir / "song.gym", dir.path().string() + "/./song.gym"); });
    EXPECT_EQ(ReadFile(dir / "song.gym"), Hex("00"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cut.gym", "out.mid", "song.gym"}));
}

struct VanishedInputCase {
    const char* name;
    // A plain function pointer; the lambdas in the table capture nothing, so they convert to it.
    void (*vanish)(const std::string& input);
    ErrorCode code;
    const char* description;
};

void PrintTo(const VanishedInputCase& c, std::ostream* os) { *os << c.name; }

class VanishedInputTest : public ::testing::TestWithParam<VanishedInputCase> {};

// The input was chosen (in the window, on the command line) and is gone when it is read.
TEST_P(VanishedInputTest, FailsNamingTheInputAndWritesNothing)
{
    const VanishedInputCase& c = GetParam();
    TempDir dir;
    const std::string in = dir / "in.gym";
    WriteFile(in, Hex("01 28 F0 00"));
    WriteFile(dir / "out.mid", kOldContent);
    // Runs after both files are in place, so the conversion meets a path that was good a moment
    // ago.
    c.vanish(in);
    const auto error = ExpectError(c.code, [&] { ConvertFile(in, dir / "out.mid"); });
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(error.file(), in);
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
    std::vector<std::string> expected{"out.mid"};
    // When a folder took the log's place, the name in.gym is still there. It goes in front because
    // the list is compared in sorted order.
    if (fs::exists(in)) expected.insert(expected.begin(), "in.gym");
    EXPECT_EQ(dir.Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VanishedInputTest,
    ::testing::Values(VanishedInputCase{"Deleted", [](const std::string& in) { fs::remove(in); },
                                        ErrorCode::InputNotFound, "no such file"},
                      VanishedInputCase{"ReplacedByAFolder",
                                        [](const std::string& in) {
                                            fs::remove(in);
                                            fs::create_directory(in);
                                        },
                                        ErrorCode::InputIsFolder, "this is a folder, not a file"}),
    test::CaseName());

TEST(Permissions, ConvertFileReportsAnInputMadeUnreadable)
{
    if (IsRoot()) GTEST_SKIP() << kRootIgnoresPermissions;
    TempDir dir;
    WriteFile(dir / "in.gym", Hex("01 28 F0 00"));
    WriteFile(dir / "out.mid", kOldContent);
    // The log still exists and can be listed, so the failure must be reported as unreadable and
    // not as missing.
    fs::permissions(dir / "in.gym", fs::perms::none);
    const auto error =
        ExpectError(ErrorCode::InputUnreadable, [&] { ConvertFile(dir / "in.gym", dir / "out.mid"); });
    EXPECT_EQ(error.what(), (dir / "in.gym") + ": cannot read the file: permission denied (error 103)");
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.gym", "out.mid"}));
}

// A small tmpfs at `where`, in a mount namespace of this process alone, so that a test that dies
// leaves no mount behind on the machine. Mounting needs root (CAP_SYS_ADMIN); whyNot() says what
// stopped it.
class SmallDisk {
public:
    SmallDisk(const std::string& where, const char* options) : where_(where)
    {
        // Each step runs only if the one before it worked, and the first failure is kept as the
        // reason. The process stays in its new namespace even after this object is gone.
        if (::unshare(CLONE_NEWNS) != 0) {
            whyNot_ = Reason("cannot make a mount namespace of its own");
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // A new namespace may still share mount events with the one it was copied from. Making
            // every mount below "/" private keeps the tmpfs from showing up there.
            whyNot_ = Reason("cannot make the mounts private");
        } else if (::mount("vorlane-test", where.c_str(), "tmpfs", 0, options) != 0) {
            whyNot_ = Reason("cannot mount a tmpfs");
        }
    }
    ~SmallDisk()
    {
        // Unmounts only what was mounted. MNT_DETACH takes the mount out of the folder tree at
        // once, even if something still uses it, so TempDir can then remove the folder.
        if (whyNot_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& whyNot() const { return whyNot_; }
    // Must be called after the test has put its files on the disk, since nothing can be written
    // there afterwards.
    bool MakeReadOnly() const
    {
        return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    // Reads errno, so it has to be called straight after the system call that failed.
    static std::string Reason(const char* what)
    {
        return std::string("the test ") + what + " (" + std::strerror(errno) +
               "), so it can't give the writer a full or read-only disk";
    }
    std::string where_;
    // Empty means that all three steps worked and the tmpfs is mounted; the destructor and the
    // tests go by this.
    std::string whyNot_;
};

TEST(FileSystemFaults, ADiskThatFillsDuringTheWriteLosesNothing)
{
    TempDir dir;
    fs::create_directory(dir / "disk");
    // Declared after dir, so the disk is unmounted before the folder beneath it is removed. Its 16
    // KB can't hold the track of about 24 KB that LongLog makes.
    const SmallDisk disk(dir / "disk", "size=16k");
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    WriteFile(dir / "long.gym", LongLog());
    WriteFile(dir / "disk/out.mid", kOldContent);

    // One name has an old file to preserve and the other has none; both must fail with the same
    // words and leave nothing new.
    for (const char* name : {"disk/out.mid", "disk/new.mid"}) {
        const auto error =
            ExpectError(ErrorCode::OutputWriteFailed, [&] { ConvertFile(dir / "long.gym", dir / name); });
        EXPECT_EQ(error.what(), (dir / name) + ": cannot write the file: No space left on device; the "
                                               "old file, if any, was left as it was (error 404)");
    }
    EXPECT_EQ(ReadFile(dir / "disk/out.mid"), kOldContent);
    EXPECT_EQ(EntriesOf(dir / "disk"), std::vector<std::string>{"out.mid"});

    // Nothing of the failed writes still takes room: a file that fits converts.
    WriteFile(dir / "short.gym", Hex("01 28 F0 00"));
    // The output needs only 34 bytes: 22 of headers, 8 for the key-on and 4 for End of Track.
    ConvertFile(dir / "short.gym", dir / "disk/out.mid");
    EXPECT_EQ(ReadFile(dir / "disk/out.mid"), test::ToVector(ConvertLog(Hex("01 28 F0 00"))));
}

TEST(FileSystemFaults, AReadOnlyDiskLeavesTheOldFile)
{
    TempDir dir;
    fs::create_directory(dir / "disk");
    const SmallDisk disk(dir / "disk", "size=64k");
    if (!disk.whyNot().empty()) GTEST_SKIP() << disk.whyNot();
    WriteFile(dir / "in.gym", Hex("01 28 F0 00"));
    WriteFile(dir / "disk/out.mid", kOldContent);
    // The old file had to be written first. If the remount failed, the conversion would succeed
    // and the checks below would mean nothing, so the test stops here.
    ASSERT_TRUE(disk.MakeReadOnly()) << std::strerror(errno);

    const auto error =
        ExpectError(ErrorCode::OutputNotWritable, [&] { ConvertFile(dir / "in.gym", dir / "disk/out.mid"); });
    // A read-only file system refuses root too, so this case doesn't depend on file permissions,
    // and the system's own reason is passed on.
    EXPECT_EQ(error.description(), "cannot create the file: Read-only file system");
    EXPECT_EQ(ReadFile(dir / "disk/out.mid"), kOldContent);
    EXPECT_EQ(EntriesOf(dir / "disk"), std::vector<std::string>{"out.mid"});
}

// Needs no root: the write fails part of the way through, as on a full disk.
TEST(FileSystemFaults, AWriteCutOffPartWayLosesNothing)
{
    TempDir dir;
    WriteFile(dir / "long.gym", LongLog());
    WriteFile(dir / "out.mid", kOldContent);
    {
        const FileSizeLimit limit(4096);
        const auto error =
            ExpectError(ErrorCode::OutputWriteFailed, [&] { ConvertFile(dir / "long.gym", dir / "out.mid"); });
        // Checks the wording for a write that crosses the size limit: the reason differs from that
        // of a full disk, but the assurance about the old file is the same.
        EXPECT_EQ(error.description(),
                  "cannot write the file: File too large; the old file, if any, was left as it was");
    }
    EXPECT_EQ(ReadFile(dir / "out.mid"), kOldContent);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"long.gym", "out.mid"}));
}

} // namespace
} // namespace vorlane
