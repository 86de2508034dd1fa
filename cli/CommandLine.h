#pragma once

#include <string>
#include <vector>

namespace vorlane {

// One option a program takes: its long name, its short letter (0 for none) and whether it takes
// a value. `id` is what the parser hands back for it, whichever spelling was typed.
struct OptionDefinition {
    const char* longName;
    char shortName;
    bool takesValue;
    int id;
};

struct ParsedOption {
    int id;
    std::string value;
};

// The options in the order given, and the operands (the file names) in theirs.
struct ParsedLine {
    std::vector<ParsedOption> options;
    std::vector<std::string> operands;
};

// A mistake in the options themselves, worded as GNU getopt words it ("unrecognized option
// '--bogus'"); what the user typed in it is as typed, not yet escaped for the terminal.
struct OptionError {
    std::string message;
};

// Parses `args` (without the program name) with getopt_long, GNU's way: options and operands
// mixed, `--` ending the options, `--name=value`, bundled and attached short options and
// unambiguous abbreviations of long names. Throws OptionError at the first mistake.
ParsedLine ParseCommandLine(const std::vector<std::string>& args, const std::vector<OptionDefinition>& definitions);

} // namespace vorlane
