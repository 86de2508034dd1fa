/*
 * Drives RunCli in process, with in-memory streams in place of standard output and standard error,
 * and compares the exit status, the exact text and the files left behind with what is expected.
 * Cli wraps one such run into a CliRun, while the test of streams that refuse writes calls RunCli
 * directly. Tests that touch files make their own TempDir, so they share nothing on disk; the
 * constant kLog is their common input. Expected MIDI bytes come from calling ConvertLog or
 * ConvertLogFaithful on the same log, so the subject here is the command line around the
 * converter, not the music. Messages, error numbers and byte counts are spelled out, so rewording
 * a message means changing them here too.
 */
#include "Cli.h"
#include "vorlane/Convert.h"
#include "support/GymFixtures.h"
#include "support/LargestAllocation.h"
#include "support/TestUtil.h"
#include "Pipeline.h"
#include "faithful/Faithful.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorlane {
namespace {

using test::Hex;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// What one run leaves besides files. Cli fills it by position, so the order of the fields matters:
// out and err are both strings, and swapping them would still compile.
struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// The arguments exclude the program name: the first element is already an option or a file. Both
// streams start empty for each call, so the texts belong to this run alone.
CliRun Cli(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunCli(args, out, err);
    return {status, out.str(), err.str()};
}

// A complete small log of 14 bytes: two writes set the pitch (A4, then A0), 01 28 F0 keys the note
// on, two 00 bytes let two frames pass, and 01 28 00 keys it off. Plain conversion gives 38 bytes,
// a count written out in several expected reports below, so changing this log means changing those
// as well.
const std::vector<std::uint8_t> kLog = Hex("01 A4 24 01 A0 3B 01 28 F0 00 00 01 28 00");

// Splits at newlines. A final newline adds no empty line after it, but a blank line in the middle
// is kept, as the gap between two --info reports. Empty text gives an empty vector, so callers
// must check the size or use at() before they index.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Cli, UsageErrorsExitTwoAndSayWhy)
{
    // Each row holds an argument list and the first line expected on the error stream. Several
    // rows also fix how the parser gets there: "a b -qj" shows that options after the files are
    // still read, "--mod" is reported under its full name, and "--tem=140" is first recognised as
    // --tempo and then refused because --faithful is absent. The numeric rows take a value just
    // outside the range, such as 0=128 or -j 0, and text that merely begins like a number, such as
    // 120x.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "vorlane-cli: no input and output given\n"},
        {{"only.gym"}, "vorlane-cli: give one INPUT and one OUTPUT, or -o DIR\n"},
        {{"a", "b", "c"}, "vorlane-cli: give one INPUT and one OUTPUT, or -o DIR\n"},
        // The option parser's own mistakes, in GNU getopt's words.
        {{"--bogus", "a", "b"}, "vorlane-cli: unrecognized option '--bogus'\n"},
        {{"--bogus=3", "a", "b"}, "vorlane-cli: unrecognized option '--bogus=3'\n"},
        {{"-x", "a", "b"}, "vorlane-cli: invalid option -- 'x'\n"},
        {{"-qx", "a", "b"}, "vorlane-cli: invalid option -- 'x'\n"},
        {{"--no", "a", "b"},
         "vorlane-cli: option '--no' is ambiguous; possibilities: '--no-bends' '--no-levels' '--no-patches'\n"},
        {{"--faithful=yes", "a", "b"}, "vorlane-cli: option '--faithful' doesn't allow an argument\n"},
        {{"--faith=yes", "a", "b"}, "vorlane-cli: option '--faithful' doesn't allow an argument\n"},
        {{"-o"}, "vorlane-cli: option requires an argument -- 'o'\n"},
        {{"a", "b", "-qj"}, "vorlane-cli: option requires an argument -- 'j'\n"},
        {{"--output-dir"}, "vorlane-cli: option '--output-dir' requires an argument\n"},
        // After --, everything is a file.
        {{"--", "-q", "a", "b"}, "vorlane-cli: give one INPUT and one OUTPUT, or -o DIR\n"},
        {{"-o", "dir"}, "vorlane-cli: no input files given\n"},
        {{"-o", "x", "-o", "y", "a"}, "vorlane-cli: the output folder is given twice\n"},
        {{"--no-levels", "a", "b"}, "vorlane-cli: --no-levels needs --faithful\n"},
        {{"--pal", "a", "b"}, "vorlane-cli: --pal needs --faithful\n"},
        {{"--mod", "a", "b"}, "vorlane-cli: --modulation needs --faithful\n"},
        {{"--tempo", "120", "a", "b"}, "vorlane-cli: --tempo needs --faithful\n"},
        {{"--faithful", "--tempo", "fast", "a", "b"},
         "vorlane-cli: --tempo needs beats a minute from 10 to 1000, not 'fast'\n"},
        {{"--faithful", "--tempo", "120x", "a", "b"},
         "vorlane-cli: --tempo needs beats a minute from 10 to 1000, not '120x'\n"},
        {{"--faithful", "--tempo", "0", "a", "b"},
         "vorlane-cli: --tempo needs beats a minute from 10 to 1000, not '0'\n"},
        {{"--faithful", "a", "b", "--tempo"}, "vorlane-cli: option '--tempo' requires an argument\n"},
        {{"--tem=140", "a", "b"}, "vorlane-cli: --tempo needs --faithful\n"},
        {{"--program", "0=40", "a", "b"}, "vorlane-cli: --program needs --faithful\n"},
        {{"--faithful", "a", "b", "--program"}, "vorlane-cli: option '--program' requires an argument\n"},
        {{"--faithful", "--program", "0=128", "a", "b"},
         "vorlane-cli: --program needs PATCH=PROGRAM, a patch number and a program 0-127, not '0=128'\n"},
        {{"--faithful", "--program", "=40", "a", "b"},
         "vorlane-cli: --program needs PATCH=PROGRAM, a patch number and a program 0-127, not '=40'\n"},
        {{"--faithful", "--program", "-1=4", "a", "b"},
         "vorlane-cli: --program needs PATCH=PROGRAM, a patch number and a program 0-127, not '-1=4'\n"},
        {{"--faithful", "--program", "40", "a", "b"},
         "vorlane-cli: --program needs PATCH=PROGRAM, a patch number and a program 0-127, not '40'\n"},
        {{"--info"}, "vorlane-cli: no input files given\n"},
        {{"--info", "-o", "dir", "a.gym"}, "vorlane-cli: --info writes nothing; drop -o\n"},
        {{"-j", "0", "a", "b"}, "vorlane-cli: --jobs needs a number of files from 1 to 1024, not '0'\n"},
        {{"--jobs=x", "a", "b"}, "vorlane-cli: --jobs needs a number of files from 1 to 1024, not 'x'\n"},
        {{"a", "b", "--jobs"}, "vorlane-cli: option '--jobs' requires an argument\n"},
        {{"-j0", "a", "b"}, "vorlane-cli: --jobs needs a number of files from 1 to 1024, not '0'\n"},
        {{"-o", "dir", "a.gym", "-"},
         "vorlane-cli: standard input (-) has no name to give its output in DIR; give INPUT OUTPUT\n"},
        // What the user typed is shown escaped too.
        {{"--bogus\x1B[2J"}, "vorlane-cli: unrecognized option '--bogus\\x1B[2J'\n"},
    };
    for (const auto& [args, message] : cases) {
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, kExitUsage);
        // The hint line is the same for all rows, so it is added here and left out of the table.
        // Comparing the whole text also proves that one mistake gives one message.
        EXPECT_EQ(run.err, std::string(message) + "Try 'vorlane-cli --help' for more information.\n");
        EXPECT_EQ(run.out, "");
    }
}

// getopt_long keeps its place between calls; each parse starts afresh, even after one that
// stopped inside a bundle of short options.
TEST(Cli, EachParseStartsAfresh)
{
    // Parsing stops at x while q is still unread in the same bundle. A parser that resumed there
    // would take up q next instead of the -V of the following call.
    EXPECT_EQ(Cli({"-xq", "a", "b"}).status, kExitUsage);
    const CliRun version = Cli({"-V"});
    EXPECT_EQ(version.status, kExitSuccess) << version.err;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with this prefix. The version number after it is left open.
    EXPECT_EQ(version.out.rfind("vorlane-cli ", 0), 0u);
    // With both letters in one bundle the help text is what gets printed, not the version.
    EXPECT_EQ(Cli({"-hV"}).out.rfind("Usage: vorlane-cli", 0), 0u);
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

// The plain path, one input and one output: the file must equal what the library call returns, the
// report goes to standard output, and the error stream stays empty.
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

// Checks that flags reach the converter as the right FaithfulOptions, by building the options by
// hand and comparing the two results byte for byte. All rows write to the same song.mid, so from
// the second row on the run must also replace an existing output.
TEST(Cli, FaithfulConvertsWithTheChosenParts)
{
    TempDir dir;
    WriteFile(dir / "song.gym", kLog);
    FaithfulOptions noLevels;
    noLevels.levels = false;
    FaithfulOptions programs;
    // Built by two --program options, so repeated ones have to add up rather than the last one
    // winning. In "--program=0=40" the first equals sign ends the option's name, and the value
    // that remains is 0=40: patch 0, program 40.
    programs.programs = {{0, 40}, {3, 0}};
    FaithfulOptions tempo;
    tempo.bpm = 140;
    for (const auto& [flags, options] :
         {std::pair{std::vector<std::string>{"--faithful"}, FaithfulOptions{}},
          std::pair{std::vector<std::string>{"--no-levels", "--faithful"}, noLevels},
          std::pair{std::vector<std::string>{"--faithful", "--program", "0=40", "--program", "3=0"}, programs},
          // GNU's spellings: a value after '=', an unambiguous abbreviation.
          std::pair{std::vector<std::string>{"--faith", "--program=0=40", "--prog", "3=0"}, programs},
          std::pair{std::vector<std::string>{"--no-lev", "--faithful"}, noLevels},
          std::pair{std::vector<std::string>{"--faithful", "--tempo=140"}, tempo}}) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {dir / "song.gym", dir / "song.mid"});
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, kExitSuccess) << run.err;
        // The size in the report is taken from the expected bytes, since it may differ with the
        // options, unlike the fixed 38 of a plain conversion.
        const auto expected = test::ToVector(ConvertLogFaithful(kLog, options));
        EXPECT_EQ(ReadFile(dir / "song.mid"), expected);
        EXPECT_EQ(run.out, (dir / "song.gym") + " -> " + (dir / "song.mid") + " (" +
                               std::to_string(expected.size()) + " bytes)\n");
    }
}

// Three spellings of the same request. In "-qj2" the 2 is the value of j, and "-o" has its folder
// attached; in "-qo" the letter o ends the bundle, so its value is the next argument; "--qui" is
// an abbreviation.
TEST(Cli, ShortOptionsBundleAndTakeTheirValuesAttached)
{
    TempDir dir;
    WriteFile(dir / "song.gym", kLog);
    std::filesystem::create_directory(dir / "out");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-qj2", "-o" + (dir / "out"), dir / "song.gym"},
          std::vector<std::string>{dir / "song.gym", "-qo", dir / "out", "--jobs=2"},
          std::vector<std::string>{"--output-dir=" + (dir / "out"), "--qui", dir / "song.gym"}}) {
        // Without this, a file left by the previous row would satisfy the comparison below even if
        // this row wrote nothing. On the first row there is nothing to remove, which is not an
        // error.
        std::filesystem::remove(dir / "out/song.mid");
        const CliRun run = Cli(args);
        EXPECT_EQ(run.status, kExitSuccess) << run.err;
        EXPECT_EQ(run.out, ""); // -q
        EXPECT_EQ(ReadFile(dir / "out/song.mid"), test::ToVector(ConvertLog(kLog)));
    }
}

// The log passes one frame and then breaks off after the register number A4, where a data byte
// must follow, so the fault is the command starting at byte 1. The conversion has to fail without
// touching the output that was there before.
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
    // The listing would show a temporary or partial file left beside the old output.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"cut.gym", "out.mid"}));
}

// The counterpart without an earlier output: the failed run must not create one, not even an empty
// file.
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

// One batch with all the outcomes: a.gym and c convert, b.gym is cut short, and other/a.gym would
// also become a.mid. The name c shows that an input without an extension simply gets .mid. A
// single bad input makes the whole run exit with failure, yet the inputs after it are still
// handled.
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
    // The content is that of the first a.gym. The refused one holds a single frame without notes,
    // so its result would be told apart here.
    EXPECT_EQ(ReadFile(dir / "out/a.mid"), test::ToVector(ConvertLog(kLog)));
}

// Three inputs compete for s.mid. The first fails and leaves the name free, the second writes it,
// and the third is refused because of the second. A name is therefore taken by success, not by
// being listed first.
TEST(Cli, AnInputThatFailedDoesNotClaimItsOutputName)
{
    TempDir dir;
    for (const char* sub : {"in", "in/x", "in/y", "in/z", "out"}) std::filesystem::create_directory(dir / sub);
    WriteFile(dir / "in/x/s.gym", Hex("01 28"));
    WriteFile(dir / "in/y/s.gym", kLog);
    WriteFile(dir / "in/z/s.gym", Hex("00"));
    const CliRun run = Cli({"-o", dir / "out", dir / "in/x/s.gym", dir / "in/y/s.gym", dir / "in/z/s.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.out, (dir / "in/y/s.gym") + " -> " + (dir / "out/s.mid") + " (38 bytes)\n");
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "in/x/s.gym") +
                           ": the log ends inside a command (0x01 at byte 0) (error 201)\n"
                           "vorlane-cli: " + (dir / "in/z/s.gym") +
                           ": another input of this run already wrote " + (dir / "out/s.mid") +
                           "; this one was not converted (error 406)\n");
    EXPECT_EQ(ReadFile(dir / "out/s.mid"), test::ToVector(ConvertLog(kLog)));
}

TEST(Cli, ABatchOnManyThreadsWritesAndReportsExactlyAsOnOne)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "in");
    std::vector<std::string> inputs;
    // Logs of very different lengths, so that on many threads they finish out of order; failures,
    // and names that collide, with the first of them failing or succeeding.
    for (int i = 0; i < 48; ++i) {
        // The folder follows i % 5 and the name i % 17, a pair that first repeats at i = 85, so
        // the 48 inputs are all distinct and the check below skips none. There are just 17 output
        // names, though. For song3.mid, input 3 fails (3 % 7 is 3), input 20 writes it and input
        // 37 is refused; for song0.mid the first input, 0, already succeeds.
        const std::string sub = "in/" + std::to_string(i % 5);
        std::filesystem::create_directories(dir / sub);
        const std::string name = dir / (sub + "/song" + std::to_string(i % 17) + ".gym");
        if (std::filesystem::exists(name)) continue;
        std::vector<std::uint8_t> log;
        if (i % 7 == 3) {
            log = Hex("00 01 28");
        } else {
            // The copies of kLog range from 1 for i = 0 to 1740 for i = 47, that is from 14 to
            // 24,360 bytes. Later inputs are longer, so a short one can overtake a long one
            // elsewhere in the list.
            for (int n = 0; n < (i * 37) % 2000 + 1; ++n) log.insert(log.end(), kLog.begin(), kLog.end());
        }
        WriteFile(name, log);
        inputs.push_back(name);
    }
    // Runs the same inputs with the given number of jobs into a folder of its own, so that both
    // results can be compared afterwards. The inputs keep their order, which decides who gets a
    // contested name.
    const auto run = [&](const std::string& jobs, const std::string& out) {
        std::filesystem::create_directory(dir / out);
        std::vector<std::string> args = {"-j", jobs, "-o", dir / out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        CliRun result = Cli(args);
        // The output folder's name is the only difference the reports may show.
        for (std::string* text : {&result.out, &result.err}) {
            // The search starts over after each replacement. It ends because OUT does not contain
            // the folder's path.
            for (std::size_t at; (at = text->find(dir / out)) != std::string::npos;)
                text->replace(at, (dir / out).size(), "OUT");
        }
        return result;
    };
    const CliRun one = run("1", "one");
    const CliRun many = run("8", "many");
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    // These two make sure that the batch really held a refused name and a cut log. Otherwise the
    // equal reports above would prove little.
    ASSERT_NE(one.err.find("(error 406)"), std::string::npos);
    ASSERT_NE(one.err.find("(error 201)"), std::string::npos);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "one")) {
        const auto name = entry.path().filename().string();
        EXPECT_EQ(ReadFile(dir / ("many/" + name)), ReadFile(entry.path())) << name;
        ++files;
    }
    // The loop above looks up each file of the first folder in the second; equal counts then rule
    // out extra files in the second.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "many"), {}),
              static_cast<std::ptrdiff_t>(files));
    // Guards against a comparison of two nearly empty folders. With the inputs above, 17 files are
    // expected.
    EXPECT_GT(files, 10u);
}

// A bad output folder is reported once, against the folder and not the input, and nothing is
// converted. The final listing shows that the missing folder was not created and that no file was
// added.
TEST(Cli, BatchIntoAMissingFolderFails)
{
    TempDir dir;
    WriteFile(dir / "a.gym", kLog);
    WriteFile(dir / "file", kLog);
    const std::pair<std::string, const char*> cases[] = {
        {"nowhere", "the output folder does not exist"},
        {"file", "this is a file, not a folder"},
    };
    for (const auto& [folder, message] : cases) {
        const CliRun run = Cli({"-o", dir / folder, dir / "a.gym"});
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.err, "vorlane-cli: " + (dir / folder) + ": " + message + " (error 402)\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.gym", "file"}));
}

// The two-input form of the rule: the second input gets song.mid without an error 406, but the run
// still exits with failure because of the first.
TEST(Cli, InABatchAFailedInputLeavesItsOutputNameToTheNext)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "in/good");
    std::filesystem::create_directory(dir / "out");
    WriteFile(dir / "in/song.gym", Hex("01 28"));
    WriteFile(dir / "in/good/song.gym", kLog);
    const CliRun run = Cli({"-o", dir / "out", dir / "in/song.gym", dir / "in/good/song.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "in/song.gym") +
                           ": the log ends inside a command (0x01 at byte 0) (error 201)\n");
    EXPECT_EQ(run.out, (dir / "in/good/song.gym") + " -> " + (dir / "out/song.mid") + " (38 bytes)\n");
    EXPECT_EQ(ReadFile(dir / "out/song.mid"), test::ToVector(ConvertLog(kLog)));
}

// A stream that refuses every write, as standard output on a full disk does.
class FullBuffer : public std::streambuf {
protected:
    // The buffer has no space of its own, so single characters arrive here and strings in xsputn.
    // Returning end-of-file from one and a count of 0 from the other makes the stream set its bad
    // bit.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Output that could not be delivered has to show in the exit status, whether it was help, version,
// a description or the report of a conversion.
TEST(Cli, AReportThatCanNotBeWrittenIsAFailure)
{
    TempDir dir;
    WriteFile(dir / "song.gym", kLog);
    const std::vector<std::string> runs[] = {
        {"--help"},
        {"--version"},
        {"--info", dir / "song.gym"},
        {dir / "song.gym", dir / "song.mid"}, // converted, but not reported
    };
    for (const auto& args : runs) {
        // A new buffer and stream for each run, because a stream's bad bit stays set and would
        // carry over to the next one. The buffer is declared first so that it outlives the stream
        // using it.
        FullBuffer full;
        std::ostream out(&full);
        std::ostringstream err;
        EXPECT_EQ(RunCli(args, out, err), kExitFailure) << args[0];
        EXPECT_EQ(err.str(), "vorlane-cli: cannot write to standard output\n") << args[0];
    }
    // The last run did convert: its failure concerns the report alone, and the finished file is
    // kept.
    EXPECT_EQ(ReadFile(dir / "song.mid"), test::ToVector(ConvertLog(kLog)));

    // With nowhere to say so, the status says it: a failed error line still fails the run.
    FullBuffer full;
    std::ostream err(&full);
    std::ostringstream out;
    // The flag --verbose is what gives this otherwise successful run something to write to the
    // error stream, namely its tempo line. Standard output works here, so the failure can come
    // from the error stream alone.
    EXPECT_EQ(RunCli({"--verbose", "--faithful", dir / "song.gym", dir / "song.mid"}, out, err),
              kExitFailure);
}

TEST(Cli, RunningOutOfMemoryIsAnErrorWithItsNumberAndTheFile)
{
    TempDir dir;
    // 100,000 notes, each keyed on and off a frame later: 800 KB of events in either mode, more
    // than the machine below gives in one piece.
    std::vector<std::uint8_t> log = Hex("01 A4 22 01 A0 69");
    // Eight bytes a note: key on, one frame, key off, one frame. The log thus comes to 800,006
    // bytes with the two pitch writes in front.
    for (int i = 0; i < 100000; ++i) log.insert(log.end(), {0x01, 0x28, 0xF0, 0x00, 0x01, 0x28, 0x00, 0x00});
    WriteFile(dir / "big.gym", log);
    WriteFile(dir / "out.mid", Hex("4B 45 45 50"));
    // The last word of each row is the verb expected in the message: a conversion says "convert",
    // while --info says "read".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{dir / "big.gym", dir / "out.mid"}, "convert"},
        {{"--faithful", dir / "big.gym", dir / "out.mid"}, "convert"},
        {{"--info", dir / "big.gym"}, "read"},
    };
    for (const auto& [args, doing] : cases) {
        CliRun run;
        {
            // The limit of 262,144 bytes lasts for this block alone. The checks after it, and the
            // strings they build, run without it, which is why the result is declared outside.
            const test::AllocationLimit machine(256 * 1024);
            run = Cli(args);
        }
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "big.gym") + ": not enough memory to " + doing +
                               " this log (error 901)\n");
        EXPECT_EQ(run.out, "");
    }
    // Neither mode may have replaced the old output or left a partial file beside it.
    EXPECT_EQ(ReadFile(dir / "out.mid"), Hex("4B 45 45 50"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"big.gym", "out.mid"}));
}

TEST(Cli, NamesArePrintedEscaped)
{
    TempDir dir;
    // Holds a newline, terminal control sequences, a byte that is not valid UTF-8, and a
    // backslash. The backslash is doubled in the shown form, so that a name containing the text \n
    // can be told from one with a real newline.
    const std::string odd = "line\nbreak \x1B[2J\x1B]0;title\x07 \xFF\\.gym";
    const std::string shown = "line\\nbreak \\x1B[2J\\x1B]0;title\\x07 \\xFF\\\\.gym";
    WriteFile(dir / odd, kLog);
    WriteFile(dir / "cut.gym", Hex("01 28"));

    CliRun run = Cli({dir / odd, dir / (odd + ".mid")});
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_EQ(run.out, (dir / shown) + " -> " + (dir / (shown + ".mid")) + " (38 bytes)\n");

    run = Cli({dir / "cut.gym", dir / odd});
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "cut.gym") +
                           ": the log ends inside a command (0x01 at byte 0) (error 201)\n");
    // Input and output are the same file, which is refused with error 405. The message names the
    // file twice, and both places must be escaped.
    run = Cli({dir / odd, dir / odd});
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / shown) + ": the output would replace the input " +
                           (dir / shown) + " (error 405)\n");

    run = Cli({"--info", dir / odd});
    // A raw newline in the name would split it over two lines, and the first would then be just a
    // part of it.
    EXPECT_EQ(Lines(run.out).at(0), dir / shown);

    run = Cli({"--faithful", "--verbose", dir / odd, dir / "v.mid"});
    EXPECT_EQ(run.err.rfind("vorlane-cli: " + (dir / shown) + ": tempo ", 0), 0u) << run.err;
}

// Two reports in one run: a packed log with all its header fields filled, and a bare one. The bare
// one gets no title or loop lines, and a blank line stands between the two but not after the last.
TEST(CliInfo, DescribesAHeaderedAndABareLogAndWritesNothing)
{
    TempDir dir;
    test::HeaderFields fields;
    fields.title = "Green Hill \"Zone\"";
    // Read as Windows-1252, E9 is an accented e and 99 the trademark sign, and the report has to
    // show them as those characters. In Latin-1, 99 would be a control character.
    fields.game = "Caf\xE9\x99";
    fields.copyright = std::string(32, 'C'); // full: no NUL ends it
    fields.emulator = "Gens";
    fields.dumper = "tab\tbell\x07";
    fields.comment = "line one\nline two";
    fields.loopStart = 90;
    const auto tune = test::Concat({kLog, test::Repeat(0, 148)}); // 150 frames, 2.5 s
    // The header also carries the unpacked size, 14 + 148 = 162 bytes, which the report repeats.
    WriteFile(dir / "packed.gym",
              test::PackedHeadered(test::ZlibPack(tune), static_cast<std::uint32_t>(tune.size()),
                                   fields));
    // What follows the 428-byte header. It is measured rather than written out, since the packed
    // length depends on the zlib in use.
    const auto packedSize = std::filesystem::file_size(dir / "packed.gym") - 428;
    WriteFile(dir / "bare.gym", Hex("01 B4 C0 01 28 F6 00 02 B0 01 01 28 F6 01 28 06"));
    const auto before = dir.Entries();

    const CliRun run = Cli({"--info", dir / "packed.gym", dir / "bare.gym"});
    EXPECT_EQ(run.status, kExitSuccess);
    EXPECT_EQ(run.err, "");
    // Times are frames divided by 60: loop frame 90 gives 1.50 s, 150 frames give 2.50 s, and the
    // bare log's single frame, 0.0167 s, is rounded to 0.02.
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

// Damage inside a log is a "problem" line in its report on standard output, whereas a file that
// cannot be opened gets an error line and no report. The exit status is failure in both cases, and
// the inputs after the missing one are still described.
TEST(CliInfo, ReportsEachProblemAndExitsOne)
{
    TempDir dir;
    WriteFile(dir / "cut.gym", test::PlainHeadered(Hex("00 00 01 28 F0 03")));
    auto packed = test::ZlibPack(Hex("00 00 00"));
    // The first two bytes of a zlib stream, read as one number, must be a multiple of 31. Flipping
    // the lowest bit of the first byte shifts that number by 256, which is not such a multiple, so
    // unpacking stops at the header.
    packed[0] ^= 0x01;
    WriteFile(dir / "damaged.gym", test::PackedHeadered(packed, 3));
    const CliRun run = Cli({"--info", dir / "cut.gym", dir / "missing.gym", dir / "damaged.gym"});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.err, "vorlane-cli: " + (dir / "missing.gym") + ": no such file (error 101)\n");
    const auto lines = Lines(run.out);
    // Thirteen lines for the cut log, a blank one, and ten for the damaged one, which has no
    // frames, key-ons or events because nothing could be unpacked. The fixed indexes below rely on
    // this layout.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], dir / "cut.gym");
    EXPECT_EQ(lines[1], "  header: GYMX, commands not packed: 6 bytes");
    EXPECT_EQ(lines[9], "  frames: 2 (0:00.03 at 60 frames a second)");
    EXPECT_EQ(lines[10], "  key-ons: 1 (channel 1: 1)");
    // The lone 03 is byte 5 of the commands, and 428 + 5 = 433: the position counts from the start
    // of the file, header included.
    EXPECT_EQ(lines[12], "  problem: the log ends inside a command (0x03 at byte 433 of the file) "
                         "(error 201)");
    EXPECT_EQ(lines[14], dir / "damaged.gym");
    EXPECT_EQ(lines[23], "  problem: the packed commands are damaged: incorrect header check "
                         "(error 303)");
}

// A file that is no log converts as its bytes say (to a file without notes, mostly), but the user
// is told; --info counts it a problem. Half the stream skipped is still a log.
TEST(Cli, AFileThatIsNoLogConvertsWithAWarningAndFailsInfo)
{
    const auto text = [](std::string_view bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); };
    // Percentages are cut, not rounded: 21 of 33 is 63.6 and shown as 63. In the PNG row the 12
    // zero bytes count as commands, which leaves 21. The last two rows mark the border: 4 skipped
    // bytes of 8 still pass as a log, while 5 of 9 do not. Behind a header, just the bytes after
    // it are counted, as in 3 of 4.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* problem; // "": no command at all; nullptr: a log
    } cases[] = {
        {"text", text("Hello, world.\n"), "14 of the 14 bytes read as commands (100%)"},
        // A text in a Git LFS pointer's shape, as a checkout without LFS leaves in a file's place.
        {"LFS pointer",
         text("version https://git-lfs.github.com/pointer\n"
              "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 12345\n"),
         "130 of the 130 bytes read as commands (100%)"},
        {"PNG", Hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 00 10 00 00 00 10 08 06 00 00 00 1F F3 FF 61"),
         "21 of the 33 bytes read as commands (63%)"},
        {"empty", {}, ""},
        {"behind a header, nothing", test::PlainHeadered({}), ""},
        {"behind a header", test::PlainHeadered(Hex("41 42 43 00")), "3 of the 4 bytes read as commands (75%)"},
        {"a log", Hex("01 A4 24 01 A0 3B 01 28 F0 00"), nullptr},
        {"a log, half of it skipped", Hex("01 28 F0 00 04 05 06 07"), nullptr},
        {"a byte more than half", Hex("01 28 F0 00 04 05 06 07 08"), "5 of the 9 bytes read as commands (55%)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The extension is not the usual one, yet the rows that are logs must pass without a
        // warning: the content decides.
        const std::string input = dir / "in.vgm";
        WriteFile(input, row.bytes);
        // Empty for a real log, so the checks below use emptiness to tell the two kinds of row
        // apart. The same sentence serves as the warning of a conversion and the problem of
        // --info.
        const std::string warning =
            row.problem == nullptr ? ""
            : *row.problem == 0    ? "seems not to be a log: it holds no command of one (error 204)"
                                   : std::string("seems not to be a log: ") + row.problem +
                                      " are no command of one (error 204)";
        // Both modes must warn and still succeed. The bytes are compared for the plain mode alone.
        for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--faithful"}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {input, dir / "out.mid"});
            const CliRun run = Cli(args);
            EXPECT_EQ(run.status, kExitSuccess);
            EXPECT_EQ(run.err, warning.empty() ? "" : "vorlane-cli: warning: " + input + ": " + warning + "\n");
            if (mode.empty()) {
                EXPECT_EQ(ReadFile(dir / "out.mid"), test::ToVector(ConvertLog(row.bytes)));
            }
        }
        EXPECT_EQ(Cli({"-q", input, dir / "out.mid"}).err, ""); // -q: errors only
        const CliRun info = Cli({"--info", input});
        // The same finding that is a mere warning when converting makes --info exit with failure.
        EXPECT_EQ(info.status, warning.empty() ? kExitSuccess : kExitFailure);
        const auto lines = Lines(info.out);
        // Stops this test here if there is no output, since back() on an empty vector is
        // undefined.
        ASSERT_FALSE(lines.empty());
        if (!warning.empty()) EXPECT_EQ(lines.back(), "  problem: " + warning);
        else EXPECT_EQ(lines.back().find("problem"), std::string::npos);
    }
}

} // namespace
} // namespace vorlane
