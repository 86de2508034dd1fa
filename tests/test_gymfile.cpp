/*
 * Tests how GYM logs are read and turned into MIDI bytes. Logs are built in memory by the fixture
 * helpers, either bare, behind a header, or packed with zlib or gzip, and much of the checking
 * uses one tune, kTune, whose bare conversion is the reference for the other forms. Logs that must
 * be refused are run through Failure or through the BadLogCase table, and both the error code and
 * the exact wording are compared. The last tests look below the conversion, at how much memory
 * unpacking takes.
 */
#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "formats/gym/GymFile.h"
#include "LogInfo.h"
#include "support/Expect.h"
#include "support/GymFixtures.h"
#include "support/LargestAllocation.h"
#include "vorlane/basVorlane.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorlane {
namespace {

using test::Concat;
using test::GzipPack;
using test::HeaderFields;
using test::Hex;
using test::PackedHeadered;
using test::PlainHeadered;
using test::ReadFile;
using test::Repeat;
using test::TempDir;
using test::ToVector;
using test::WriteFile;
using test::ZlibPack;

// Notes on both ports, pan, a program change and frames between them.
const std::vector<std::uint8_t> kTune = Concat(
    {Hex("01 B0 04 01 B4 C0 01 A4 24 01 A0 3B 01 28 F0"), Repeat(0, 20),
     Hex("02 A5 22 02 A1 8F 01 28 F5 02 B5 80"), Repeat(0, 140), Hex("01 28 00 01 28 05 03 9F"),
     Repeat(0, 3)});

// The converted track is thrown away, since only the error matters here. The result is optional,
// so callers assert that it holds an error before they dereference it.
std::optional<VorlaneError> Failure(ByteView fileBytes)
{
    return test::ErrorOf([&] { ConvertLog(fileBytes); });
}

// The bare tune is converted once and its bytes are the reference. The header's texts and its loop
// start of 25 must leave no trace in the MIDI output, or the comparison fails.
TEST(GymLog, HeaderedAndPackedLogsConvertExactlyAsTheirCommands)
{
    const HeaderFields fields{"Title", "Game", "(c)", "Emu", "Dumper", "A comment", 25, 0};
    // The packed forms declare the size of the commands before packing, 198 bytes for kTune, and
    // not the size of the packed stream.
    const auto size = static_cast<std::uint32_t>(kTune.size());
    const std::vector<std::uint8_t> logs[] = {
        PlainHeadered(kTune, fields),
        PackedHeadered(ZlibPack(kTune), size, fields),
        PackedHeadered(GzipPack(kTune), size, fields),
    };
    const auto expected = ToVector(ConvertLog(kTune));
    ASSERT_GT(expected.size(), 60u); // a real tune, not an empty track
    for (const auto& log : logs) EXPECT_EQ(ToVector(ConvertLog(log)), expected);

    // Both front ends' paths: ConvertFile (the command line) and the window's two calls.
    TempDir dir;
    WriteFile(dir / "zlib.gym", logs[1]);
    WriteFile(dir / "gzip.gym", logs[2]);
    ConvertFile(dir / "zlib.gym", dir / "zlib.mid");
    TranslateGym(dir / "gzip.gym");
    // WriteMidiFile is given only the output path, so it writes what the TranslateGym call before
    // it left behind. The two calls must stay together and in this order.
    WriteMidiFile(dir / "gzip.mid");
    EXPECT_EQ(ReadFile(dir / "zlib.mid"), expected);
    EXPECT_EQ(ReadFile(dir / "gzip.mid"), expected);
}

// Each text field tries a different ending: filled to its last byte, cut by a NUL, or left unset.
// The commands are two zero bytes, so the whole file is 428 + 2 = 430 bytes.
TEST(GymLog, ReadsTheHeaderFields)
{
    HeaderFields fields;
    fields.title = std::string(32, 'T');        // full, no NUL: ends where the game begins
    fields.game = "Caf\xE9 \x80\x99 \x81 \x9F"; // Windows-1252, with an undefined byte
    fields.copyright = std::string("one\0two", 7); // text after the NUL is padding
    fields.comment = std::string(256, 'c');
    // Four different byte values, so a reader that mixes up the byte order gets another number.
    fields.loopStart = 0x04030201;
    const auto file = PlainHeadered(Hex("00 00"), fields);
    ASSERT_EQ(file.size(), kGymHeaderSize + 2);

    const GymLog log = OpenGymLog(file);
    EXPECT_TRUE(log.hasHeader);
    EXPECT_EQ(log.header.title, std::string(32, 'T'));
    // Byte by byte: E9 becomes U+00E9, 80 the euro sign U+20AC, 99 the trade mark sign U+2122 and
    // 9F U+0178. Byte 81 has no character in Windows-1252 and passes through as U+0081.
    EXPECT_EQ(log.header.game, "Caf\u00E9 \u20AC\u2122 \u0081 \u0178");
    EXPECT_EQ(log.header.copyright, "one");
    EXPECT_EQ(log.header.emulator, "");
    EXPECT_EQ(log.header.comment, std::string(256, 'c'));
    EXPECT_EQ(log.header.loopStart, 0x04030201u);
    EXPECT_EQ(log.packing, GymPacking::None);
    const ByteView commands = log.Commands(file);
    EXPECT_EQ(std::vector<std::uint8_t>(commands.begin(), commands.end()), Hex("00 00"));
}

// The mark is matched exactly: three of its four letters, or all four in lower case, do not count.
// Such files, the empty one included, are taken whole as commands.
TEST(GymLog, AFileWithoutTheMarkIsBare)
{
    for (const auto& file : {Hex(""), Hex("47 59 4D"), Hex("47 59 4D 58"), Hex("67 79 6D 78 00")}) {
        // The size alone picks out the marked case, because the others are 0, 3 and 5 bytes long.
        // A new 4-byte case without the mark would break this shortcut.
        const bool marked = file.size() == 4; // "GYMX" alone is a header cut short
        EXPECT_EQ(HasGymHeader(file), marked);
        // The marked file is left out here because opening it fails: 4 bytes cannot hold the
        // 428-byte header. The MarkAlone case below covers that error.
        if (!marked) {
            EXPECT_EQ(OpenGymLog(file).Commands(file).size(), file.size());
        }
    }
}

TEST(GymLog, GzipMembersJoinAndBytesAfterTheStreamAreIgnored)
{
    // 10 bytes here and 5 in the second part, so the header declares 15. A reader that stopped
    // after the first gzip member would find only 10 of them.
    const auto first = Hex("01 A4 24 01 A0 3B 01 28 F0 00");
    const auto second = Hex("00 00 01 28 00");
    const auto both = Concat({first, second});
    const auto joined = PackedHeadered(Concat({GzipPack(first), GzipPack(second)}),
                                       static_cast<std::uint32_t>(both.size()));
    EXPECT_EQ(ToVector(ConvertLog(joined)), ToVector(ConvertLog(both)));

    const auto padded = PackedHeadered(Concat({ZlibPack(both), Hex("00 00 00 00")}),
                                       static_cast<std::uint32_t>(both.size()));
    const GymLog log = OpenGymLog(padded);
    // The four zero bytes after the zlib stream are counted, but they do not become commands. As
    // commands they would add four frames to the log.
    EXPECT_EQ(log.trailingBytes, 4u);
    EXPECT_EQ(log.Commands(padded).size(), both.size());
}

// The same cut command is reported in three ways, depending on which bytes a user could look up.
// It starts at byte 1 of the commands; behind a plain header that is 428 + 1 = 429 in the file,
// while in a packed log only the position after unpacking means anything.
TEST(GymLog, ACutCommandSaysWhoseByteItCounts)
{
    const auto cut = Hex("00 01 28");
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {cut, "the log ends inside a command (0x01 at byte 1)"},
        {PlainHeadered(cut), "the log ends inside a command (0x01 at byte 429 of the file)"},
        {PackedHeadered(ZlibPack(cut), 3),
         "the log ends inside a command (0x01 at byte 1 of the unpacked commands)"},
    };
    for (const auto& [file, description] : cases) {
        const auto error = Failure(file);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ErrorCode::LogCutShort);
        EXPECT_EQ(error->description(), description);
    }
}

struct BadLogCase {
    const char* name;
    std::vector<std::uint8_t> file;
    ErrorCode code;
    // The message without the file name in front and the error number behind, which the test adds
    // itself. It is a std::string because several cases build in sizes computed from kTune.
    std::string description;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name, where it would
// otherwise dump the bytes of the object.
void PrintTo(const BadLogCase& c, std::ostream* os) { *os << c.name; }

class BadLogTest : public ::testing::TestWithParam<BadLogCase> {};

// The output file exists beforehand, so a refusal must leave its old contents alone as well as not
// produce a track.
TEST_P(BadLogTest, IsRefusedAndNothingIsWritten)
{
    const BadLogCase& c = GetParam();
    TempDir dir;
    const auto old = Hex("4D 54 68 64 6F 6C 64");
    WriteFile(dir / "in.gym", c.file);
    WriteFile(dir / "out.mid", old);
    try {
        ConvertFile(dir / "in.gym", dir / "out.mid");
        // This failure is not fatal, so the checks on the output file below still run.
        ADD_FAILURE() << "converted";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.what(), (dir / "in.gym") + ": " + c.description + " (error " +
                                    std::to_string(static_cast<int>(c.code)) + ")");
    }
    EXPECT_EQ(ReadFile(dir / "out.mid"), old);
    // The exact list of entries also shows that no temporary file stays behind after a failure.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.gym", "out.mid"}));
}

// Globals in one source file are initialised from top to bottom, so these must stay below kTune,
// from which they are computed.
const std::vector<std::uint8_t> kZlibTune = ZlibPack(kTune);
const std::vector<std::uint8_t> kGzipTune = GzipPack(kTune);
const auto kTuneSize = static_cast<std::uint32_t>(kTune.size());
const std::string kTuneBytes = std::to_string(kTune.size());

// `bytes` with the byte at `at` (from the end when negative) changed.
std::vector<std::uint8_t> Flipped(std::vector<std::uint8_t> bytes, long at)
{
    // XOR with 1 changes any byte, whatever its value, so the damage cannot cancel out by chance.
    // For -8 the index is size - 8, which in a gzip stream is the first byte of the checksum, just
    // before the 4-byte length.
    bytes[static_cast<std::size_t>(at < 0 ? static_cast<long>(bytes.size()) + at : at)] ^= 0x01;
    return bytes;
}

// `count` must not exceed the size, or the iterator would point before the beginning.
std::vector<std::uint8_t> WithoutLast(std::vector<std::uint8_t> bytes, std::size_t count)
{
    // erase, not resize: it can only shrink, which the compiler can see under the sanitizers too
    bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(count), bytes.end());
    return bytes;
}

// Apart from the two short headers, each case alters one thing, the stream or the declared size,
// so that only one check can refuse it. OverTheLimit carries a sound stream and declares one byte
// more than the limit; the last two cases declare 197 and 199 bytes for the 198 that kTune holds.
INSTANTIATE_TEST_SUITE_P(
    Files, BadLogTest,
    ::testing::Values(
        BadLogCase{"HeaderCutShort", WithoutLast(PlainHeadered({}), 1), ErrorCode::HeaderCutShort,
                   "the GYMX header is cut short: the file is 427 bytes long, the header alone "
                   "takes 428"},
        BadLogCase{"MarkAlone", Hex("47 59 4D 58"), ErrorCode::HeaderCutShort,
                   "the GYMX header is cut short: the file is 4 bytes long, the header alone "
                   "takes 428"},
        BadLogCase{"OverTheLimit", PackedHeadered(kZlibTune, 0x80000000), ErrorCode::PackedTooLarge,
                   "the header declares 2147483648 unpacked bytes; the largest log read is "
                   "2147483647 bytes"},
        BadLogCase{"CorruptZlibHeader", PackedHeadered(Flipped(kZlibTune, 0), kTuneSize),
                   ErrorCode::PackedDamaged, "the packed commands are damaged: incorrect header check"},
        BadLogCase{"CorruptZlibChecksum", PackedHeadered(Flipped(kZlibTune, -1), kTuneSize),
                   ErrorCode::PackedDamaged, "the packed commands are damaged: incorrect data check"},
        BadLogCase{"CorruptGzipChecksum", PackedHeadered(Flipped(kGzipTune, -8), kTuneSize),
                   ErrorCode::PackedDamaged, "the packed commands are damaged: incorrect data check"},
        BadLogCase{"NothingAfterTheHeader", PackedHeadered({}, kTuneSize), ErrorCode::PackedEndsEarly,
                   "the packed commands end early: the stream is cut off after 0 unpacked bytes of "
                   "the " + kTuneBytes + " the header declares"},
        // Cut inside the checksum: every command is there, but the stream never ends.
        BadLogCase{"ZlibCutShort",
                   PackedHeadered(WithoutLast(kZlibTune, 2), kTuneSize),
                   ErrorCode::PackedEndsEarly,
                   "the packed commands end early: the stream is cut off after " + kTuneBytes +
                       " unpacked bytes of the " + kTuneBytes + " the header declares"},
        BadLogCase{"DeclaredTooSmall", PackedHeadered(kGzipTune, kTuneSize - 1),
                   ErrorCode::PackedLargerThanDeclared,
                   "the packed commands unpack to more than the " + std::to_string(kTuneSize - 1) +
                       " bytes the header declares"},
        BadLogCase{"DeclaredTooLarge", PackedHeadered(kZlibTune, kTuneSize + 1),
                   ErrorCode::PackedSmallerThanDeclared,
                   "the packed commands unpack to " + kTuneBytes + " bytes, fewer than the " +
                       std::to_string(kTuneSize + 1) + " the header declares"}),
    test::CaseName());

TEST(GzipFile, AWholeFileInGzipConvertsAsTheLogInsideAndInfoSaysSo)
{
    const std::vector<std::uint8_t> packedLog = PackedHeadered(kZlibTune, kTuneSize);
    // Byte 40 lies inside the command 02 A1 8F, which starts at 38. The first member ends with A1
    // and the second begins with 8F, so the members must be joined before commands are read.
    const std::vector<std::uint8_t> twoMembers =
        Concat({GzipPack({kTune.begin(), kTune.begin() + 40}), GzipPack({kTune.begin() + 40, kTune.end()})});
    for (const auto& [inside, file] :
         {std::pair{kTune, GzipPack(kTune)}, std::pair{packedLog, GzipPack(packedLog)},
          std::pair{kTune, twoMembers}}) {
        EXPECT_EQ(test::ToVector(ConvertLog(file)), test::ToVector(ConvertLog(inside)));
        const LogInfo info = AnalyseLog(file);
        EXPECT_FALSE(info.problem);
        EXPECT_EQ(info.fileSize, file.size());
        EXPECT_EQ(DescribeLog(info).front(), "file: packed with gzip, " + std::to_string(file.size()) + " bytes");
    }
    // A cut log inside names its byte of the unpacked file.
    const auto cut = test::ErrorOf([] { ConvertLog(GzipPack(Hex("00 00 01 28"))); });
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->description(), "the log ends inside a command (0x01 at byte 2 of the unpacked file)");
    // A gzip stream cut short is refused, by --info too.
    const auto stream = GzipPack(kTune);
    // A gzip header takes at least 10 bytes, so at most two bytes of packed data are left and the
    // stream has no end.
    const std::vector<std::uint8_t> cutStream(stream.begin(), stream.begin() + 12);
    const auto refused = test::ErrorOf([&] { ConvertLog(cutStream); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), ErrorCode::PackedEndsEarly);
    const LogInfo info = AnalyseLog(cutStream);
    ASSERT_TRUE(info.problem);
    EXPECT_EQ(info.problem->code(), ErrorCode::PackedEndsEarly);
}

TEST(InflateCommands, TakesMemoryForWhatTheStreamYieldsNotForWhatTheHeaderClaims)
{
    // About 1 KiB of zlib that claims 1.5 GiB and yields 1 MiB.
    const auto packed = ZlibPack(Repeat(0, 1 << 20));
    ASSERT_LT(packed.size(), 1100u);
    // 3 << 29 is 1610612736, below the limit of 2147483647, so the log is not refused for its
    // declared size alone and unpacking really starts.
    const auto file = PackedHeadered(packed, 3u << 29);
    // Tracking begins only now, so the buffers used to build the log are not measured.
    test::StartTrackingAllocations();
    const auto error = Failure(file);
    // Stopped before the assertions, because a failed ASSERT leaves the test at once and tracking
    // would stay on.
    const std::size_t largestAllocation = test::StopTrackingAllocations();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::PackedSmallerThanDeclared);
    // 4 MiB leaves room for a buffer that grows beyond the 1 MiB yielded, yet is far below the 1.5
    // GiB claimed.
    EXPECT_LT(largestAllocation, std::size_t{4} << 20);
}

TEST(InflateCommands, TheBufferEndsAtTheDeclaredSize)
{
    // Past two doublings of the first buffer, so only the cap stops the growth.
    const auto commands = Repeat(0, 200000);
    const auto file = PackedHeadered(ZlibPack(commands), 200000);
    const GymLog log = OpenGymLog(file);
    EXPECT_EQ(log.inflated.size(), 200000u);
    // A vector's capacity may exceed its size, so this checks the memory taken and not only the
    // bytes delivered.
    EXPECT_EQ(log.inflated.capacity(), 200000u);
}

} // namespace
} // namespace vorlane
