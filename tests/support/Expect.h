#pragma once

// What the GoogleTest tests repeat: running an action that must fail, naming table rows.

#include "vorlane/Error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorlane::test {

// Runs `action`, which must fail with `code`, and returns the error for further checks.
template <typename Action>
VorlaneError ExpectError(ErrorCode code, Action&& action)
{
    try {
        action();
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
        return error;
    }
    ADD_FAILURE() << "no error";
    return VorlaneError(code, "");
}

// The error `action` fails with, or nothing when it succeeds.
template <typename Action>
std::optional<VorlaneError> ErrorOf(Action&& action)
{
    try {
        action();
    } catch (const VorlaneError& error) {
        return error;
    }
    return std::nullopt;
}

// What a conversion gives: the MIDI file, or the error.
struct Outcome {
    std::vector<std::uint8_t> bytes;
    int code = 0;
    std::string description;
    std::string file;
    bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.bytes.size() << " bytes, error " << o.code << " \"" << o.description << "\" "
        << o.file;
}

// `convert` returns the file's bytes as a vector.
template <typename Convert>
Outcome OutcomeOf(Convert&& convert)
{
    Outcome outcome;
    try {
        outcome.bytes = convert();
    } catch (const VorlaneError& error) {
        outcome.code = error.number();
        outcome.description = error.description();
        outcome.file = error.file();
    }
    return outcome;
}

// Names the rows of a table of cases after their `name` member.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return std::string(info.param.name);
    }
};

} // namespace vorlane::test
