#include "CommandLine.h"
#include "frmMain.h"

#include "vorlane/Info.h"

#include <QApplication>
#include <QFile>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: vorlane [QT-OPTIONS] [FILE]\n"
    "\n"
    "Opens the window that converts .gym register logs of the YM2612, and VGM and VGZ files,\n"
    "into Standard MIDI Files; FILE, when given, goes into its first box. vorlane-cli converts\n"
    "from the command line.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "  --               what follows is the FILE, even if it begins with -\n"
    "\n"
    "Qt's own options are taken too, such as -style fusion or -platform offscreen.\n";

// What the command line asks for: the window (with the one file, if given), or an answer
// printed at once.
struct Request {
    enum class Kind { Window, Help, Version, UsageError } kind = Kind::Window;
    std::optional<std::string> file;
    std::string error;
    std::vector<char*> toolkitArgs; // the program's name and Qt's own options, for QApplication
};

// Qt's own options, which every Qt program takes (-style fusion, -platform offscreen, -reverse),
// with or without a second dash; those of the first list take a value, the next word.
constexpr std::string_view kToolkitValued[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "geometry", "title", "icon", "display", "name", "visual", "session", "style",
    "stylesheet",
};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// How many words of argv[i...] are one of Qt's options: 0 when it is none of them.
int ToolkitWords(int argc, char** argv, int i)
{
    std::string_view word = argv[i];
    if (word.size() < 2 || word[0] != '-') return 0;
    word.remove_prefix(word.size() > 2 && word[1] == '-' ? 2 : 1);
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    // Qt reads a value after '=' for these only.
    if (equals != std::string_view::npos)
        return name == "style" || name == "stylesheet" || name == "qmljsdebugger" ? 1 : 0;
    for (const std::string_view valued : kToolkitValued)
        if (name == valued) return i + 1 >= argc ? 1 : 2;
    for (const std::string_view flag : kToolkitFlags)
        if (word == flag) return 1;
    return 0;
}

Request Parse(int argc, char** argv)
{
    Request request;
    request.toolkitArgs.push_back(argv[0]);
    std::vector<std::string> ours;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            ours.insert(ours.end(), argv + i, argv + argc);
            break;
        }
        const int words = ToolkitWords(argc, argv, i);
        if (words == 0) {
            ours.emplace_back(argv[i]);
            continue;
        }
        request.toolkitArgs.insert(request.toolkitArgs.end(), argv + i, argv + i + words);
        i += words - 1;
    }
    request.toolkitArgs.push_back(nullptr);

    enum { kHelp, kVersion };
    vorlane::ParsedLine line;
    try {
        line = vorlane::ParseCommandLine(ours, {{"help", 'h', false, kHelp}, {"version", 'V', false, kVersion}});
    } catch (const vorlane::OptionError& error) {
        request.kind = Request::Kind::UsageError;
        request.error = error.message;
        return request;
    }
    if (!line.options.empty()) {
        request.kind = line.options.front().id == kHelp ? Request::Kind::Help : Request::Kind::Version;
        return request;
    }
    if (line.operands.size() > 1) {
        request.kind = Request::Kind::UsageError;
        request.error = "give at most one FILE";
        return request;
    }
    if (!line.operands.empty()) request.file = line.operands.front();
    return request;
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before the toolkit starts, so that they work without a display.
    Request request = Parse(argc, argv);
    switch (request.kind) {
    case Request::Kind::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Request::Kind::Version:
        std::printf("vorlane %s\n", VORLANE_VERSION);
        return 0;
    case Request::Kind::UsageError:
        std::fprintf(stderr, "vorlane: %s\nTry 'vorlane --help' for more information.\n",
                     vorlane::EscapeText(request.error).c_str());
        return kExitUsage;
    case Request::Kind::Window:
        break;
    }

    // The toolkit sees its own options only: it would take a file named like one of them (after
    // --) for that option.
    int toolkitArgc = static_cast<int>(request.toolkitArgs.size()) - 1;
    QApplication app(toolkitArgc, request.toolkitArgs.data());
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
