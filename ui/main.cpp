#include "frmMain.h"

#include <QApplication>
#include <QFile>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: vorlane [FILE]\n"
    "\n"
    "Opens the window that converts .gym register logs of the YM2612 into Standard MIDI Files;\n"
    "FILE, when given, goes into its first box. vorlane-cli converts from the command line.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "  --               what follows is the FILE, even if it begins with -\n";

// What the command line asks for: the window (with the one file, if given), or an answer
// printed at once.
struct Request {
    enum class Kind { Window, Help, Version, UsageError } kind = Kind::Window;
    std::optional<std::string> file;
    std::string error;
};

Request Parse(int argc, char** argv)
{
    Request request;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool option = !optionsEnded && arg.size() > 1 && arg.front() == '-';
        if (option && arg == "--") {
            optionsEnded = true;
        } else if (option && (arg == "-h" || arg == "--help")) {
            request.kind = Request::Kind::Help;
            return request;
        } else if (option && (arg == "-V" || arg == "--version")) {
            request.kind = Request::Kind::Version;
            return request;
        } else if (option) {
            request.kind = Request::Kind::UsageError;
            request.error = "unknown option '" + std::string(arg) + "'";
            return request;
        } else if (request.file) {
            request.kind = Request::Kind::UsageError;
            request.error = "give at most one FILE";
            return request;
        } else {
            request.file = std::string(arg);
        }
    }
    return request;
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before the toolkit starts, so that they work without a display.
    const Request request = Parse(argc, argv);
    switch (request.kind) {
    case Request::Kind::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Request::Kind::Version:
        std::printf("vorlane %s\n", VORLANE_VERSION);
        return 0;
    case Request::Kind::UsageError:
        std::fprintf(stderr, "vorlane: %s\nTry 'vorlane --help' for more information.\n",
                     request.error.c_str());
        return kExitUsage;
    case Request::Kind::Window:
        break;
    }

    // The toolkit sees no argument of ours: it would take a file named like one of its own
    // options (-style, -reverse) for that option.
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationVersion(QStringLiteral(VORLANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.vorlane.Vorlane"));

    vorlane::frmMain window;
    // A file opened with Vorlane from a file manager arrives as the one argument: it goes into
    // the input box as if chosen through the Open dialog.
    if (request.file) window.txtGymIn->setText(vorlane::TrimSpaces(QFile::decodeName(request.file->c_str())));
    window.show();
    return QApplication::exec();
}
