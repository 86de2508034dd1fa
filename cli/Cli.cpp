#include "Cli.h"

#include "Convert.h"
#include "Error.h"
#include "faithful/Faithful.h"
#include "FileIO.h"
#include "GymInfo.h"

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#ifndef VORLANE_VERSION
#define VORLANE_VERSION "0.0.0"
#endif

namespace vorlane {

namespace {

constexpr const char* kProgram = "vorlane-cli";

constexpr const char* kUsage =
    "Usage: vorlane-cli [OPTIONS] INPUT OUTPUT\n"
    "       vorlane-cli [OPTIONS] -o DIR INPUT...\n"
    "       vorlane-cli --info INPUT...\n"
    "\n"
    "Converts .gym register logs of the YM2612 into Standard MIDI Files of format 0.\n"
    "\n"
    "  INPUT OUTPUT        convert one log; OUTPUT is replaced if it exists\n"
    "  -o, --output-dir DIR\n"
    "                      convert each INPUT into DIR, named after it with .mid\n"
    "  --faithful          sound like the chip: exact pitch with pitch bends, velocity and\n"
    "                      Expression from the level, a program per patch, format 1 with a\n"
    "                      named track per voice\n"
    "  --no-bends, --no-levels, --no-patches\n"
    "                      with --faithful: leave out that part\n"
    "      --info          describe each INPUT (header, packing, frames, key-ons, events,\n"
    "                      problems) and write nothing\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 when every file converted (or, with --info, read without a problem), 1 when\n"
    "any failed, 2 for a usage error.\n";

struct Options {
    bool help = false;
    bool version = false;
    bool info = false;
    std::string outputDir;
    bool haveOutputDir = false;
    std::vector<std::string> files;
    bool faithful = false;
    FaithfulOptions faithfulOptions;
    std::string faithfulPart; // the last --no-... given, which needs --faithful
};

struct UsageError {
    std::string message;
};

Options Parse(const std::vector<std::string>& args)
{
    Options options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "-V" || arg == "--version") {
            options.version = true;
        } else if (arg == "--faithful") {
            options.faithful = true;
        } else if (arg == "--no-bends" || arg == "--no-levels" || arg == "--no-patches") {
            FaithfulOptions& faithful = options.faithfulOptions;
            options.faithfulPart = arg;
            (arg == "--no-bends" ? faithful.bends : arg == "--no-levels" ? faithful.levels
                                                                         : faithful.patches) = false;
        } else if (arg == "--info") {
            options.info = true;
        } else if (arg == "-o" || arg == "--output-dir") {
            if (i + 1 >= args.size()) throw UsageError{arg + " needs a folder"};
            if (options.haveOutputDir) throw UsageError{"the output folder is given twice"};
            options.outputDir = args[++i];
            options.haveOutputDir = true;
        } else if (arg.rfind("--output-dir=", 0) == 0) {
            if (options.haveOutputDir) throw UsageError{"the output folder is given twice"};
            options.outputDir = arg.substr(std::string("--output-dir=").size());
            options.haveOutputDir = true;
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    return options;
}

// The output of one input in batch mode: its name with .mid in place of its extension.
std::string BatchOutput(const std::string& dir, const std::string& input)
{
    std::filesystem::path name = std::filesystem::path(input).filename();
    name.replace_extension(".mid");
    return (std::filesystem::path(dir) / name).string();
}

void Report(std::ostream& err, const VorlaneError& error)
{
    err << kProgram << ": " << FormatError(error) << '\n';
}

void ReportNoMemory(std::ostream& err, const std::string& input, const char* doing)
{
    err << kProgram << ": " << input << ": not enough memory to " << doing << " this log\n";
}

bool ConvertOne(const Options& options, const std::string& input, const std::string& output,
                std::ostream& out, std::ostream& err)
{
    try {
        const std::size_t written =
            options.faithful ? ConvertFileFaithful(input, output, options.faithfulOptions)
                             : ConvertFile(input, output).outputBytes;
        out << input << " -> " << output << " (" << written << " bytes)\n";
        return true;
    } catch (const VorlaneError& error) {
        Report(err, error);
    } catch (const std::bad_alloc&) {
        ReportNoMemory(err, input, "convert");
    }
    return false;
}

// --info: a block of lines for each log that could be read; nothing is written.
int RunInfo(const Options& options, std::ostream& out, std::ostream& err)
{
    bool allFine = true;
    bool first = true;
    for (const std::string& input : options.files) {
        try {
            const LogInfo info = AnalyseLog(ReadWholeFile(input));
            out << (first ? "" : "\n") << input << '\n';
            for (const std::string& line : DescribeLog(info)) out << "  " << line << '\n';
            first = false;
            allFine = allFine && !info.problem;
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

int RunBatch(const Options& options, std::ostream& out, std::ostream& err)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(options.outputDir, ec)) {
        Report(err, VorlaneError(ErrorCode::OutputFolderMissing, "the output folder does not exist",
                                 options.outputDir));
        return kExitFailure;
    }
    bool allConverted = true;
    std::set<std::string> taken; // outputs of this run, by normalised path
    for (const std::string& input : options.files) {
        const std::string output = BatchOutput(options.outputDir, input);
        const std::string key = std::filesystem::path(output).lexically_normal().string();
        if (!taken.insert(key).second) {
            Report(err, VorlaneError(ErrorCode::OutputAlreadyWritten,
                                     "another input of this run already wrote " + output +
                                         "; this one was not converted",
                                     input));
            allConverted = false;
            continue;
        }
        allConverted = ConvertOne(options, input, output, out, err) && allConverted;
    }
    return allConverted ? kExitSuccess : kExitFailure;
}

} // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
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
        if (options.info || options.haveOutputDir) {
            if (options.files.empty()) throw UsageError{"no input files given"};
        } else if (options.files.size() != 2) {
            throw UsageError{options.files.empty() ? "no input and output given"
                                                   : "give one INPUT and one OUTPUT, or -o DIR"};
        }
    } catch (const UsageError& usage) {
        err << kProgram << ": " << usage.message << "\n"
            << "Try 'vorlane-cli --help' for more information.\n";
        return kExitUsage;
    }

    if (options.info) return RunInfo(options, out, err);
    if (options.haveOutputDir) return RunBatch(options, out, err);
    const bool converted = ConvertOne(options, options.files[0], options.files[1], out, err);
    return converted ? kExitSuccess : kExitFailure;
}

} // namespace vorlane
