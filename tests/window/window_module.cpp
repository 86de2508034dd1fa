// The window's two calls on one log, without the window: the conversion the window makes, for
// tests that measure its peak memory from outside.
//
// Usage: vorlane_window_module LOG MIDI
// Exits 0 with nothing printed, or 1 with the error on stderr as FormatError gives it.

#include "vorlane/Error.h"
#include "vorlane/basVorlane.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: vorlane_window_module LOG MIDI\n", stderr);
        return 2;
    }
    try {
        vorlane::TranslateGym(argv[1]);
        vorlane::WriteMidiFile(argv[2]);
    } catch (const vorlane::VorlaneError& error) {
        std::fprintf(stderr, "%s\n", vorlane::FormatError(error).c_str());
        return 1;
    }
    return 0;
}
