#include "Cli.h"
#include "Convert.h"
#include "GymFixtures.h"
#include "TestUtil.h"
#include "faithful/Faithful.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorlane {
namespace {

using test::Hex;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

CliRun Cli(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunCli(args, out, err);
    return {status, out.str(), err.str()};
}

const std::vector<std::uint8_t> kLog = Hex("01 A4 24 01 A0 3B 01 28 F0 00 00 01 28 00");

TEST(Cli, UsageErrorsExitTwoAndSayWhy)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "vorlane-cli: no input and output given\n"},
        {{"only.gym"}, "vorlane-cli: give one INPUT and one OUTPUT, or -o DIR\n"},
        {{"a", "b", "c"}, "vorlane-cli: give one INPUT and one OUTPUT, or -o DIR\n"},
        {{"--bogus", "a", "b"}, "vorlane-cli: unknown option --bogus\n"},
        {{"-o"}, "vorlane-cli: -o needs a folder\n"},
        {{"-o", "dir"}, "vorlane-cli: no input files given\n"},
        {{"-o", "x", "-o", "y", "a"}, "vorlane-cli: the output folder is given twice\n"},
        {{"--no-levels", "a", "b"}, "vorlane-cli: --no-levels needs --faithful\n"},
        {{"--info"}, "vorlane-cli: no input files given\n"},
        {{"--info", "-o", "dir", "a.gym"}, "vorlane-cli: --info writes nothing; drop -o\n"},
    };
    for (const auto& [args, message] : cases) {
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_EQ(run.err, std::string(message) + "Try 'vorlane-cli --help' for more information.\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(Cli, HelpAndVersion)
{
    const CliRun help = Cli({"--help"});
    EXPECT_EQ(help.status, kExitSuccess);
    EXPECT_NE(help.out.find("Usage: vorlane-cli [OPTIONS] INPUT OUTPUT"), std::string::npos);
    const CliRun version = Cli({"-V"});
    EXPECT_EQ(version.status, kExitSuccess);
    EXPECT_EQ(version.out.rfind("vorlane-cli ", 0), 0u);
}

TEST(Cli, ConvertsOneFile)
{
    TempDir dir;
    WriteFile(dir / "song.gym", kLog);
    const CliRun run = Cli({dir / "song.gym", dir / "song.mid"});
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_EQ(ReadFile(dir / "song.mid"), test::ToVector(ConvertLog(kLog)));
    EXPECT_EQ(run.out, (dir / "song.gym") + " -> " + (dir / "song.mid") + " (38 bytes)\n");
    EXPECT_EQ(run.err, "");
}

TEST(Cli, FaithfulConvertsWithTheChosenParts)
{
    TempDir dir;
    WriteFile(dir / "song.gym", kLog);
    FaithfulOptions noLevels;
    noLevels.levels = false;
    for (const auto& [flags, options] : {std::pair{std::vector<std::string>{"--faithful"}, FaithfulOptions{}},
                                         std::pair{std::vector<std::string>{"--no-levels", "--faithful"}, noLevels}}) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {dir / "song.gym", dir / "song.mid"});
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, kExitSuccess) << run.err;
        const auto expected = test::ToVector(ConvertLogFaithful(kLog, options));
        EXPECT_EQ(ReadFile(dir / "song.mid"), expected);
        EXPECT_EQ(run.out, (dir / "song.gym") + " -> " + (dir / "song.mid") + " (" +
                               std::to_string(expected.size()) + " bytes)\n");
    }
}

TEST(Cli, AFailedFaithfulConversionKeepsTheOldOutput)
{
    TempDir dir;
    WriteFile(dir / "cut.gym", Hex("00 01 A4"));
    WriteFile(dir / "out.mid", Hex("4B 45 45 50"));
    const CliRun run = Cli({"--faithful", dir / "cut.gym", dir / "out.mid"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "cut.gym") +
                           ": the log ends inside a command (0x01 at byte 1) (error 201)\n");
    EXPECT_EQ(ReadFile(dir / "out.mid"), Hex("4B 45 45 50"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cut.gym", "out.mid"}));
}

TEST(Cli, AFailedFileIsOneLineOnStderrAndExitOne)
{
    TempDir dir;
    WriteFile(dir / "cut.gym", Hex("01 28"));
    const CliRun run = Cli({dir / "cut.gym", dir / "out.mid"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "cut.gym") +
                           ": the log ends inside a command (0x01 at byte 0) (error 201)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mid"));
}

TEST(Cli, BatchConvertsTheRestAndRefusesASecondInputForTheSameName)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "in");
    std::filesystem::create_directory(dir / "in/other");
    std::filesystem::create_directory(dir / "out");
    WriteFile(dir / "in/a.gym", kLog);
    WriteFile(dir / "in/b.gym", Hex("03"));
    WriteFile(dir / "in/c", kLog);
    WriteFile(dir / "in/other/a.gym", Hex("00"));
    const CliRun run = Cli({"-o", dir / "out", dir / "in/a.gym", dir / "in/b.gym", dir / "in/c",
                         dir / "in/other/a.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.out, (dir / "in/a.gym") + " -> " + (dir / "out/a.mid") + " (38 bytes)\n" +
                           (dir / "in/c") + " -> " + (dir / "out/c.mid") + " (38 bytes)\n");
    EXPECT_EQ(run.err,
              "vorlane-cli: " + (dir / "in/b.gym") +
                  ": the log ends inside a command (0x03 at byte 0) (error 201)\n"
                  "vorlane-cli: " + (dir / "in/other/a.gym") + ": another input of this run already wrote " +
                  (dir / "out/a.mid") + "; this one was not converted (error 406)\n");
    EXPECT_EQ(ReadFile(dir / "out/a.mid"), test::ToVector(ConvertLog(kLog)));
}

TEST(Cli, BatchIntoAMissingFolderFails)
{
    TempDir dir;
    WriteFile(dir / "a.gym", kLog);
    const CliRun run = Cli({"-o", dir / "nowhere", dir / "a.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "nowhere") +
                           ": the output folder does not exist (error 402)\n");
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CliInfo, DescribesAHeaderedAndABareLogAndWritesNothing)
{
    TempDir dir;
    test::HeaderFields fields;
    fields.title = "Green Hill \"Zone\"";
    fields.game = "Caf\xE9\x99";
    fields.copyright = std::string(32, 'C'); // full: no NUL ends it
    fields.emulator = "Gens";
    fields.dumper = "tab\tbell\x07";
    fields.comment = "line one\nline two";
    fields.loopStart = 90;
    const auto tune = test::Concat({kLog, test::Repeat(0, 148)}); // 150 frames, 2.5 s
    WriteFile(dir / "packed.gym",
              test::PackedHeadered(test::ZlibPack(tune), static_cast<std::uint32_t>(tune.size()),
                                   fields));
    const auto packedSize = std::filesystem::file_size(dir / "packed.gym") - 428;
    WriteFile(dir / "bare.gym", Hex("01 B4 C0 01 28 F6 00 02 B0 01 01 28 F6 01 28 06"));
    const auto before = dir.Entries();

    const CliRun run = Cli({"--info", dir / "packed.gym", dir / "bare.gym"});
    EXPECT_EQ(run.status, kExitSuccess);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{
                                  dir / "packed.gym",
                                  "  header: GYMX, commands packed with zlib: " +
                                      std::to_string(packedSize) + " bytes in the file, 162 unpacked",
                                  "  title: \"Green Hill \\\"Zone\\\"\"",
                                  "  game: \"Caf\u00E9\u2122\"",
                                  "  copyright: \"" + std::string(32, 'C') + "\"",
                                  "  emulator: \"Gens\"",
                                  "  dumper: \"tab\\tbell\\x07\"",
                                  "  comment: \"line one\\nline two\"",
                                  "  loop start: frame 90 (0:01.50)",
                                  "  frames: 150 (0:02.50 at 60 frames a second)",
                                  "  key-ons: 1 (channel 1: 1)",
                                  "  events: 3 (1 Note On, 2 Note Off, 0 Program Change, 0 Pan)",
                                  "",
                                  dir / "bare.gym",
                                  "  header: none, a bare log of 16 bytes",
                                  "  frames: 1 (0:00.02 at 60 frames a second)",
                                  "  key-ons: 2 (channel 7: 2)",
                                  "  events: 7 (2 Note On, 3 Note Off, 1 Program Change, 1 Pan)",
                              }));
    EXPECT_EQ(dir.Entries(), before);
}

TEST(CliInfo, ReportsEachProblemAndExitsOne)
{
    TempDir dir;
    WriteFile(dir / "cut.gym", test::PlainHeadered(Hex("00 00 01 28 F0 03")));
    auto packed = test::ZlibPack(Hex("00 00 00"));
    packed[0] ^= 0x01;
    WriteFile(dir / "damaged.gym", test::PackedHeadered(packed, 3));
    const CliRun run = Cli({"--info", dir / "cut.gym", dir / "missing.gym", dir / "damaged.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "missing.gym") + ": no such file (error 101)\n");
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], dir / "cut.gym");
    EXPECT_EQ(lines[1], "  header: GYMX, commands not packed: 6 bytes");
    EXPECT_EQ(lines[9], "  frames: 2 (0:00.03 at 60 frames a second)");
    EXPECT_EQ(lines[10], "  key-ons: 1 (channel 1: 1)");
    EXPECT_EQ(lines[12], "  problem: the log ends inside a command (0x03 at byte 433 of the file) "
                         "(error 201)");
    EXPECT_EQ(lines[14], dir / "damaged.gym");
    EXPECT_EQ(lines[23], "  problem: the packed commands are damaged: incorrect header check "
                         "(error 303)");
}

} // namespace
} // namespace vorlane
