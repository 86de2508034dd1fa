#include "frmMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vorlane"));
    QApplication::setApplicationVersion(QStringLiteral(VORLANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vorlane"));

    vorlane::frmMain window;
    // A file opened with Vorlane from a file manager arrives as the one argument: it goes into
    // the input box as if chosen through the Open dialog.
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() == 2) window.txtGymIn->setText(vorlane::TrimSpaces(arguments[1]));
    window.show();
    return QApplication::exec();
}
