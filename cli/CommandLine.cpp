#include "CommandLine.h"

#include <getopt.h>

#include <string_view>
#include <mutex>

namespace vorlane {

namespace {

// getopt_long keeps its place in globals: one parse at a time.
std::mutex parsing;

// Long options' ids handed to getopt_long are offset past every letter, so that its optopt tells a
// long option's mistake from a short one's.
constexpr int kLongBase = 256;

// 'text', built by appending: GCC 12 sees a false overlap in operator+ with a literal in front.
std::string Quoted(std::string_view text)
{
    std::string quoted = "'";
    quoted.append(text);
    quoted += '\'';
    return quoted;
}

// getopt_long says "unrecognized" for an abbreviation that fits several names as well as for none
// when it is told to stay quiet; this tells them apart for the message, as it would itself.
std::vector<const OptionDefinition*> Candidates(std::string_view typed, const std::vector<OptionDefinition>& definitions)
{
    typed.remove_prefix(2);
    const std::string_view name = typed.substr(0, typed.find('='));
    std::vector<const OptionDefinition*> found;
    for (const OptionDefinition& definition : definitions)
        if (std::string_view(definition.longName).substr(0, name.size()) == name) found.push_back(&definition);
    return found;
}

// "--name", built the same way.
std::string LongName(const char* name)
{
    std::string text = "--";
    text.append(name);
    return text;
}

} // namespace

ParsedLine ParseCommandLine(const std::vector<std::string>& args, const std::vector<OptionDefinition>& definitions)
{
    // ':' first: a missing value comes back as ':' and getopt_long prints nothing itself.
    std::string shortOptions = ":";
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const OptionDefinition& definition = definitions[i];
        if (definition.shortName != 0) {
            shortOptions += definition.shortName;
            if (definition.takesValue) shortOptions += ':';
        }
        longOptions.push_back({definition.longName, definition.takesValue ? required_argument : no_argument, nullptr,
                               kLongBase + static_cast<int>(i)});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its argv: a copy of our own, with a program name in front.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back("vorlane");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ParsedLine line;
    const std::lock_guard<std::mutex> lock(parsing);
    // 0, not 1: glibc then starts afresh, forgetting a bundle left half read by the last parse.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int got = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (got == -1) break;
        if (got == '?' || got == ':') {
            const int which = optopt;
            if (which >= kLongBase) {
                const std::string name = LongName(definitions[static_cast<std::size_t>(which - kLongBase)].longName);
                throw OptionError{"option " + Quoted(name) +
                                  (got == ':' ? " requires an argument" : " doesn't allow an argument")};
            }
            if (which != 0) {
                throw OptionError{std::string(got == ':' ? "option requires an argument -- "
                                                         : "invalid option -- ") +
                                  Quoted(std::string(1, static_cast<char>(which)))};
            }
            const std::string typed = argv[static_cast<std::size_t>(optind - 1)];
            const std::vector<const OptionDefinition*> candidates = Candidates(typed, definitions);
            if (candidates.size() > 1) {
                std::string message = "option " + Quoted(typed) + " is ambiguous; possibilities:";
                for (const OptionDefinition* definition : candidates) {
                    message += ' ';
                    message += Quoted(LongName(definition->longName));
                }
                throw OptionError{message};
            }
            throw OptionError{"unrecognized option " + Quoted(typed)};
        }
        const OptionDefinition* definition = nullptr;
        if (got >= kLongBase) {
            definition = &definitions[static_cast<std::size_t>(got - kLongBase)];
        } else {
            for (const OptionDefinition& candidate : definitions)
                if (candidate.shortName == got) definition = &candidate;
        }
        if (definition == nullptr) throw OptionError{"invalid option -- " + Quoted(std::string(1, static_cast<char>(got)))};
        line.options.push_back({definition->id, definition->takesValue && optarg != nullptr ? optarg : ""});
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    return line;
}

} // namespace vorlane
