/*
 * Turns a list of arguments into converted files or printed descriptions, and an exit status.
 * Parse gathers the arguments into Options, and Run checks how they combine before any log is
 * opened, then picks describing, a folder of outputs or a single output. Both ways of converting
 * meet in ConvertAll, which hands RunJobs a function that calls ConvertOne for an input and
 * collects its messages. Mistakes in the command line travel as UsageError up to Run, while a log
 * that fails is reported by name and turns the status to failure. Finished comes last, since a
 * report that could not be written also changes the status.
 */
#include "Cli.h"

#include "CommandLine.h"
#include "Jobs.h"
#include "Progress.h"

#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "vorlane/FaithfulOptions.h"
#include "vorlane/Files.h"
#include "vorlane/Info.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef VORLANE_VERSION
// Used only when the build defines no version of its own.
#define VORLANE_VERSION "0.0.0"
#endif

namespace vorlane {

namespace {

constexpr const char* kProgram = "vorlane-cli";
// Compared with the whole name, so "./-" still means a file.
constexpr const char* kStandardStream = "-";

// A file name as it may be printed: a name can hold a newline or a terminal's escape sequence.
std::string Shown(const std::string& name)
{
    return EscapeText(name);
}

// Nothing ties this text to kOptionDefinitions: an option added there appears in --help only when
// it is described here too.
constexpr const char* kUsage =
    "Usage: vorlane-cli [OPTIONS] INPUT OUTPUT\n"
    "       vorlane-cli [OPTIONS] -o DIR INPUT...\n"
    "       vorlane-cli --info INPUT...\n"
    "\n"
    "Converts .gym register logs of the YM2612, and VGM and VGZ files, into Standard MIDI\n"
    "Files of format 0.\n"
    "\n"
    "  INPUT OUTPUT        convert one log; OUTPUT is replaced if it exists (a link: the file it\n"
    "                      leads to; a FIFO or device: written to); '-' is standard input as\n"
    "                      INPUT, standard output as OUTPUT (a file named '-' is ./-)\n"
    "  -o, --output-dir DIR\n"
    "                      convert each INPUT into DIR, named after it with .mid\n"
    "  --faithful          sound like the chip: exact pitch with pitch bends, velocity and\n"
    "                      Expression from the level, a program per patch, format 1 with a\n"
    "                      named track per voice\n"
    "  --no-bends, --no-levels, --no-patches\n"
    "                      with --faithful: leave out that part\n"
    "  --modulation        with --faithful: the chip's vibrato as Modulation (CC 1) at its\n"
    "                      depth, not as pitch bends that follow it: a lighter file\n"
    "  --pal               with --faithful: a log of a PAL console (50 frames a second)\n"
    "  --tempo BPM         with --faithful: beats a minute, in place of the beat found in the\n"
    "                      music\n"
    "  --program N=P       with --faithful: patch N (its \"patch N\" text) on General MIDI\n"
    "                      program P (0-127) in place of the one its sound suggests\n"
    "  --verbose           with --faithful: print the tempo chosen on stderr\n"
    "  -j, --jobs N        convert up to N files at once (default: every processor)\n"
    "  -q, --quiet         print errors only: no line per file, no progress\n"
    "      --info          describe each INPUT (header, packing, frames, key-ons, events,\n"
    "                      problems) and write nothing\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 when every file converted (or, with --info, read without a problem), 1 when\n"
    "any failed, 2 for a usage error.\n";

// What Parse gathered, with the defaults of a run without options. Parse leaves combinations
// unchecked; Run refuses those that do not go together.
struct Options {
    bool help = false;
    bool version = false;
    bool info = false;
    std::string outputDir;
    // Kept apart from outputDir because an empty DIR still counts as given.
    bool haveOutputDir = false;
    std::vector<std::string> files;
    bool faithful = false;
    FaithfulOptions faithfulOptions;
    // Empty when no such option was given. Run names it if --faithful is missing: after "--pal
    // --verbose" the message speaks of --verbose.
    std::string faithfulPart; // the last option given that needs --faithful
    bool verbose = false;
    bool quiet = false;
    std::size_t jobs = 0; // 0: every processor the process may run on
};

// Thrown by Parse, its helpers and Run itself, and caught in Run, which prints the message and
// returns kExitUsage.
struct UsageError {
    std::string message;
};

// ParseBpm's message spells out both tempo limits as text, so a change here has to be made there
// too.
constexpr double kSlowestBpm = 10.0;
constexpr unsigned long kMostJobs = 1024;
constexpr double kFastestBpm = 1000.0;

// The whole text must be one number: for "120bpm" stod reads 3 of 6 characters, and the difference
// refuses it.
double ParseBpm(const std::string& text)
{
    std::size_t used = 0;
    double bpm = 0.0;
    try {
        bpm = std::stod(text, &used);
    } catch (const std::exception&) {
        // stod throws when it finds no number or one too large; clearing the count sends both to
        // the same message as trailing text.
        used = 0;
    }
    // Written as "not inside the range" because stod also accepts "nan", which fails both
    // comparisons and is therefore refused.
    if (used == 0 || used != text.size() || !(bpm >= kSlowestBpm && bpm <= kFastestBpm))
        throw UsageError{"--tempo needs beats a minute from 10 to 1000, not '" + text + "'"};
    return bpm;
}

// Works as ParseBpm does, for a whole number. The result is at least 1, which leaves 0 in
// Options::jobs free to mean that no number was given.
std::size_t ParseJobs(const std::string& text)
{
    std::size_t used = 0;
    unsigned long jobs = 0;
    try {
        jobs = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The sign is tested by itself because stoul accepts one and wraps a negative number round:
    // with 64 bits, "-18446744073709551615" would come out as 1 and pass the range.
    if (used == 0 || used != text.size() || jobs < 1 || jobs > kMostJobs || text[0] == '-' || text[0] == '+')
        throw UsageError{"--jobs needs a number of files from 1 to " + std::to_string(kMostJobs) +
                         ", not '" + text + "'"};
    return jobs;
}

// "N=P": patch N (as its "patch N" text names it) on General MIDI program P, 0-127.
std::pair<int, int> ParseProgram(const std::string& text)
{
    // Gives -1 for text it refuses, which no accepted value can equal since a sign is not a digit.
    // At most nine digits reach stoi, so the largest is 999999999, which fits a 32-bit int and
    // cannot make it throw.
    const auto whole = [](const std::string& digits, int most) {
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        const int value = std::stoi(digits);
        return value <= most ? value : -1;
    };
    // Split at the first '=': "3=81" is patch 3 on program 81, while "3=4=5" leaves "4=5" as the
    // program and is refused. Without a '=' both halves become -1.
    const std::size_t equals = text.find('=');
    const int patch = equals == std::string::npos ? -1 : whole(text.substr(0, equals), 99999999);
    const int program = equals == std::string::npos ? -1 : whole(text.substr(equals + 1), 127);
    if (patch < 0 || program < 0)
        throw UsageError{"--program needs PATCH=PROGRAM, a patch number and a program 0-127, not '" + text + "'"};
    return {patch, program};
}

// The values double as indexes into kOptionDefinitions, where Parse looks up an option's long
// name, so the enumerators must start at 0 and keep the order of that table.
enum OptionId {
    kOptionHelp,
    kOptionVersion,
    kOptionFaithful,
    kOptionNoBends,
    kOptionNoLevels,
    kOptionNoPatches,
    kOptionModulation,
    kOptionPal,
    kOptionTempo,
    kOptionProgram,
    kOptionVerbose,
    kOptionJobs,
    kOptionQuiet,
    kOptionInfo,
    kOptionOutputDir,
};

// Long name, letter or 0 for none, whether a value follows, and the id handed back. A row out of
// step with OptionId would make messages name the wrong option.
const std::vector<OptionDefinition> kOptionDefinitions = {
    {"help", 'h', false, kOptionHelp},
    {"version", 'V', false, kOptionVersion},
    {"faithful", 0, false, kOptionFaithful},
    {"no-bends", 0, false, kOptionNoBends},
    {"no-levels", 0, false, kOptionNoLevels},
    {"no-patches", 0, false, kOptionNoPatches},
    {"modulation", 0, false, kOptionModulation},
    {"pal", 0, false, kOptionPal},
    {"tempo", 0, true, kOptionTempo},
    {"program", 0, true, kOptionProgram},
    {"verbose", 0, false, kOptionVerbose},
    {"jobs", 'j', true, kOptionJobs},
    {"quiet", 'q', false, kOptionQuiet},
    {"info", 0, false, kOptionInfo},
    {"output-dir", 'o', true, kOptionOutputDir},
};

// Options take effect in the order typed, so the last --tempo or --jobs wins. Only single values
// are checked here, apart from a repeated -o.
Options Parse(const std::vector<std::string>& args)
{
    ParsedLine line;
    try {
        line = ParseCommandLine(args, kOptionDefinitions);
    } catch (const OptionError& error) {
        // Passed on as UsageError, so Run has one type to catch for every mistake in the command
        // line.
        throw UsageError{error.message};
    }
    Options options;
    options.files = line.operands;
    // A reference into options: the cases below change the result directly.
    FaithfulOptions& faithful = options.faithfulOptions;
    for (const ParsedOption& option : line.options) {
        // Named as its long form, whichever spelling or abbreviation was typed.
        const std::string name = std::string("--") + kOptionDefinitions[static_cast<std::size_t>(option.id)].longName;
        switch (static_cast<OptionId>(option.id)) {
        case kOptionHelp: options.help = true; break;
        case kOptionVersion: options.version = true; break;
        case kOptionFaithful: options.faithful = true; break;
        case kOptionNoBends: faithful.bends = false; options.faithfulPart = name; break;
        case kOptionNoLevels: faithful.levels = false; options.faithfulPart = name; break;
        case kOptionNoPatches: faithful.patches = false; options.faithfulPart = name; break;
        case kOptionModulation: faithful.vibratoAsModulation = true; options.faithfulPart = name; break;
        case kOptionPal:
            options.faithfulPart = name;
            // The result replaces all the settings gathered so far, so they have to be handed in:
            // a --no-bends typed before --pal reaches the result only through this call.
            faithful = PalOptions(faithful);
            break;
        case kOptionTempo:
            options.faithfulPart = name;
            // The accepted value is 10 or more, so a bpm above 0 later tells ReportTempo that the
            // tempo was set by hand.
            faithful.bpm = ParseBpm(option.value);
            break;
        case kOptionProgram: {
            options.faithfulPart = name;
            const auto [patch, program] = ParseProgram(option.value);
            // A later option for the same patch replaces the earlier one: "--program 3=10
            // --program 3=20" leaves 20.
            faithful.programs[patch] = program;
            break;
        }
        case kOptionVerbose:
            options.faithfulPart = name;
            options.verbose = true;
            break;
        case kOptionJobs: options.jobs = ParseJobs(option.value); break;
        case kOptionQuiet: options.quiet = true; break;
        case kOptionInfo: options.info = true; break;
        case kOptionOutputDir:
            // Unlike the other options with a value, a second -o is an error, even when it names
            // the same folder.
            if (options.haveOutputDir) throw UsageError{"the output folder is given twice"};
            options.outputDir = option.value;
            options.haveOutputDir = true;
            break;
        }
    }
    return options;
}

// The line --verbose prints: the tempo written and where it came from.
void ReportTempo(std::ostream& err, const std::string& input, const TempoGrid& grid, bool byHand)
{
    // Numbers are formatted in streams of their own, because fixed and setprecision would stay set
    // on err and change what is printed there later.
    std::ostringstream bpm;
    bpm << std::fixed << std::setprecision(2) << grid.Bpm();
    err << kProgram << ": " << Shown(input) << ": tempo " << bpm.str() << " bpm, a beat of "
        << DescribeBeat(grid) << " ("
        << (byHand          ? "set by hand"
            : grid.estimated ? "found in the music"
                             : "no beat stands out; the default")
        << "), " << grid.beatsPerBar << "/4";
    // From here each part is printed only if the grid has it: zero stands for no rows or no
    // lead-in, a negative value for no downbeat or no share of beats.
    if (grid.rowFrames > 0) {
        std::ostringstream rows;
        rows << std::fixed << std::setprecision(3) << grid.rowFrames << " frames (notes keep to them "
             << std::setprecision(2) << grid.rowStrength << ")";
        err << ", notes on rows of " << rows.str();
    }
    if (grid.leadInTicks > 0) err << ", " << grid.leadInTicks << " ticks of lead-in to the first downbeat";
    // Frame 0 is a real place for a downbeat, so it is printed too.
    if (grid.downbeatFrame >= 0) {
        std::ostringstream frame;
        frame << std::fixed << std::setprecision(2) << grid.downbeatFrame;
        err << ", the first downbeat at frame " << frame.str();
    }
    if (grid.beatsOnTime >= 0) {
        // The share is a fraction, rounded to a whole percentage: 0.876 is shown as 88 %.
        err << ", notes start on time at " << std::lround(100 * grid.beatsOnTime) << " % of the beats (within 1/32 beat)";
    }
    err << "\n";
}

// The output of one input in batch mode: its name with .mid in place of its extension.
std::string BatchOutput(const std::string& dir, const std::string& input)
{
    // The input's folders are dropped and only its last extension is replaced: "logs/a.b.vgz" with
    // DIR "out" gives "out/a.b.mid". Inputs "a.gym" and "a.vgm" therefore get the same output,
    // which ConvertAll has to sort out.
    std::filesystem::path name = std::filesystem::path(input).filename();
    name.replace_extension(".mid");
    return (std::filesystem::path(dir) / name).string();
}

// The error's line; the names in it escaped (the rest is the program's own text).
void Report(std::ostream& err, const VorlaneError& error)
{
    err << kProgram << ": " << Shown(FormatError(error)) << '\n';
}

// A bad_alloc carries no file name, so the error is built here around the input; doing is the verb
// that completes the sentence, "convert" or "read".
void ReportNoMemory(std::ostream& err, const std::string& input, const char* doing)
{
    Report(err, VorlaneError(ErrorCode::OutOfMemory,
                             std::string("not enough memory to ") + doing + " this log", input));
}

// Returns false once the error's line is on err. VorlaneError and bad_alloc end here; any other
// exception passes to the caller. Both streams are the job's own buffers when ConvertAll calls
// this.
bool ConvertOne(const Options& options, const std::string& input, const std::string& output,
                std::ostream& out, std::ostream& err, ProgressLine& progress, bool secondThread)
{
    try {
        ConversionOptions conversion;
        conversion.secondThread = secondThread;
        conversion.faithful = options.faithful;
        conversion.faithfulOptions = options.faithfulOptions;
        // Holds a reference to the progress line, which must outlive the conversion; ConvertAll
        // owns it and keeps it until its jobs are done.
        conversion.onRead = [&progress](std::uint64_t bytes) { progress.AddBytes(bytes); };
        const ConversionResult result = ConvertFile(input, output, conversion);
        // The MIDI file itself may be on standard output.
        std::ostream& report = output == kStandardStream ? err : out;
        if (!options.quiet)
            report << Shown(input) << " -> " << Shown(output) << " (" << result.outputBytes
                   << " bytes)\n";
        // Asked for by name, so -q does not silence it. It goes to err, away from a MIDI file on
        // standard output.
        if (options.verbose) ReportTempo(err, input, result.tempo, options.faithfulOptions.bpm > 0);
        // Converted all the same, as the log's own bytes say; -q keeps to errors.
        if (result.notALog && !options.quiet)
            err << kProgram << ": warning: " << Shown(FormatError(*result.notALog)) << '\n';
        return true;
    } catch (const VorlaneError& error) {
        Report(err, error);
    } catch (const std::bad_alloc&) {
        ReportNoMemory(err, input, "convert");
    }
    return false;
}

// The bytes all `inputs` hold, as far as they are regular files, for the time left.
std::uint64_t TotalSize(const std::vector<std::string>& inputs)
{
    // The error_code form of file_size does not throw: a missing file or standard input adds
    // nothing here, and the total may be less than what is read.
    std::uint64_t total = 0;
    for (const std::string& input : inputs) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(input, ec);
        if (!ec) total += size;
    }
    return total;
}

// Converts `inputs[i]` into `outputs[i]`, on several threads where there are several files.
// Inputs whose outputs lead to one file (one name, or names linked to one file) are converted
// one after another in their order; once one of them has written it, the later ones are not
// converted (error 406), so the earlier input keeps it.
int ConvertAll(const Options& options, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, std::ostream& out, std::ostream& err,
               bool errIsTerminal)
{
    // For each input, the number of the group its output belongs to; RunJobs gets the groups in
    // this form.
    std::vector<std::size_t> groupOf;
    std::map<OutputDestination, std::size_t> groups; // by the file each output leads to
    // try_emplace leaves an existing entry alone, so the map's size becomes a number only for a
    // new destination. Outputs a, b, a are offered 0, 1 and 2 and end up in groups 0, 1 and 0.
    for (const std::string& output : outputs)
        groupOf.push_back(groups.try_emplace(DestinationOf(output), groups.size()).first->second);
    // Drawn only on a terminal and without -q, so that a redirected err holds messages alone.
    ProgressLine progress(err, errIsTerminal && !options.quiet, inputs.size() > 1, inputs.size(),
                          TotalSize(inputs));
    // No more at once than the open files allow: the others wait for a turn rather than fail.
    const std::size_t threads = ConversionsAtOnce(options.jobs != 0 ? options.jobs : UsableProcessors());
    // Files converted side by side keep the processors busy already.
    const bool secondThread = threads == 1 || inputs.size() == 1;
    const bool allConverted = RunJobs(
        groupOf, threads,
        [&](std::size_t job, bool nameTaken, JobReport& report) {
            // Each job writes into its own buffers, so the lines of files converted side by side
            // cannot mix; the text goes to RunJobs whole, in the report.
            std::ostringstream jobOut;
            std::ostringstream jobErr;
            if (nameTaken) {
                Report(jobErr, VorlaneError(ErrorCode::OutputAlreadyWritten,
                                            "another input of this run already wrote " +
                                                outputs[job] + "; this one was not converted",
                                            inputs[job]));
            } else {
                report.ok = ConvertOne(options, inputs[job], outputs[job], jobOut, jobErr, progress,
                                       secondThread);
            }
            report.out = jobOut.str();
            report.err = jobErr.str();
        },
        out, err, progress);
    return allConverted ? kExitSuccess : kExitFailure;
}

// --info: a block of lines for each log that could be read; nothing is written.
int RunInfo(const Options& options, std::ostream& out, std::ostream& err)
{
    // One bad input makes the status a failure but does not stop the loop, so the remaining ones
    // are still described.
    bool allFine = true;
    bool first = true;
    for (const std::string& input : options.files) {
        try {
            // Called before anything is printed, so an input that cannot be read leaves no
            // half-written block on out.
            const FileReport report = DescribeFile(input);
            out << (first ? "" : "\n") << Shown(input) << '\n';
            for (const std::string& line : report.lines) out << "  " << line << '\n';
            // Cleared only after a block is printed: the blank line separates blocks, and a failed
            // first input does not put one at the top.
            first = false;
            // A log that was read but has a problem is printed in full and still makes the status
            // 1.
            allFine = allFine && !report.problem;
        } catch (const VorlaneError& error) {
            Report(err, error);
            allFine = false;
        } catch (const std::bad_alloc&) {
            ReportNoMemory(err, input, "read");
            allFine = false;
        }
    }
    return allFine ? kExitSuccess : kExitFailure;
}

int RunBatch(const Options& options, std::ostream& out, std::ostream& err, bool errIsTerminal)
{
    std::error_code ec;
    // Checked once for the whole run, so a missing folder gives one error instead of one for each
    // input. With ec nothing throws, and a folder that cannot be examined counts as none.
    if (!std::filesystem::is_directory(options.outputDir, ec)) {
        const bool there = std::filesystem::exists(options.outputDir, ec);
        Report(err, VorlaneError(ErrorCode::OutputFolderMissing,
                                 there ? "this is a file, not a folder"
                                       : "the output folder does not exist",
                                 options.outputDir));
        return kExitFailure;
    }
    // Filled in the order of files, since ConvertAll pairs inputs and outputs by index.
    std::vector<std::string> outputs;
    for (const std::string& input : options.files) outputs.push_back(BatchOutput(options.outputDir, input));
    return ConvertAll(options, options.files, outputs, out, err, errIsTerminal);
}

// A report that could not be written (a full disk behind `>`, a closed pipe) fails the run too.
int Finished(int status, std::ostream& out, std::ostream& err)
{
    // Cleared so that a value left by some earlier call is not taken for the reason the flush
    // failed.
    errno = 0;
    out.flush();
    if (!out) {
        // The flush may leave errno at 0, for one when the stream had already failed before;
        // ReportWriteError is asked then, and if it gives 0 too the message has no reason.
        const int error = errno != 0 ? errno : ReportWriteError();
        err << kProgram << ": cannot write to standard output"
            << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << '\n';
        // max only raises the status: 0 becomes 1, while the 2 of a usage error stays.
        status = std::max<int>(status, kExitFailure);
    }
    // Flushed after the message above, so that its loss counts as well. Nothing is left to print
    // on, and only the status can tell.
    err.flush();
    if (!err) status = std::max<int>(status, kExitFailure);
    return status;
}

// Help and version are answered before the combinations are checked, so "--help --pal" succeeds
// without --faithful. A mistake found by Parse comes earlier still: "--help --jobs x" is a usage
// error.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool errIsTerminal)
{
    Options options;
    try {
        options = Parse(args);
        if (options.help) {
            out << kUsage;
            return kExitSuccess;
        }
        if (options.version) {
            out << kProgram << ' ' << VORLANE_VERSION << '\n';
            return kExitSuccess;
        }
        if (!options.faithful && !options.faithfulPart.empty())
            throw UsageError{options.faithfulPart + " needs --faithful"};
        if (options.info && options.haveOutputDir) throw UsageError{"--info writes nothing; drop -o"};
        // With --info or -o any number of inputs from one up will do; without them the two names
        // are one input and one output.
        if (options.info || options.haveOutputDir) {
            if (options.files.empty()) throw UsageError{"no input files given"};
            // BatchOutput names a file after its input, and "-" would become "-.mid" in DIR, so it
            // is refused before anything is converted.
            if (options.haveOutputDir &&
                std::find(options.files.begin(), options.files.end(), kStandardStream) !=
                    options.files.end()) {
                throw UsageError{"standard input (-) has no name to give its output in DIR; "
                                 "give INPUT OUTPUT"};
            }
        } else if (options.files.size() != 2) {
            throw UsageError{options.files.empty() ? "no input and output given"
                                                   : "give one INPUT and one OUTPUT, or -o DIR"};
        }
    } catch (const UsageError& usage) {
        // The message can repeat what was typed, so it is escaped like a file name.
        err << kProgram << ": " << Shown(usage.message) << "\n"
            << "Try 'vorlane-cli --help' for more information.\n";
        return kExitUsage;
    }

    // The checks above refuse --info together with -o, so at most one of these two tests can hold.
    if (options.info) return RunInfo(options, out, err);
    if (options.haveOutputDir) return RunBatch(options, out, err, errIsTerminal);
    // A single conversion is a list of one, so it shares progress, reports and status with the
    // batch.
    return ConvertAll(options, {options.files[0]}, {options.files[1]}, out, err, errIsTerminal);
}

} // namespace

// Run's status is an argument of Finished, so every report has been handed to the streams before
// they are flushed and tested.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool errIsTerminal)
{
    return Finished(Run(args, out, err, errIsTerminal), out, err);
}

} // namespace vorlane
