#include "frmMain.h"

#include "vorlane/basVorlane.h"

#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimerEvent>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include <xcb/xcb.h>

namespace vorlane {

namespace {

// The layout was drawn in twips, 1/1440 inch: 15 to a pixel at 96 dpi.
constexpr double kTwipsPerPixel = 15.0;
constexpr int kClientWidthTwips = 4695;
constexpr int kClientHeightTwips = 1335;
constexpr double kLargestScale = 16.0;

struct Placement {
    QWidget* widget;
    QRect twips; // left, top, width, height
};

int Scaled(int twips, double scale)
{
    return static_cast<int>(std::lround(twips / kTwipsPerPixel * scale));
}

// The rectangle of `twips` at `scale`, its edges rounded so that neighbours stay neighbours.
QRect ScaledRect(const QRect& twips, double scale)
{
    const int left = Scaled(twips.left(), scale);
    const int top = Scaled(twips.top(), scale);
    return QRect(left, top, Scaled(twips.left() + twips.width(), scale) - left,
                 Scaled(twips.top() + twips.height(), scale) - top);
}

// The room that a caption has inside a control of `size`: the whole of a label, the contents
// of a button as its style draws them. Empty for controls without a caption.
QSize CaptionRoom(const QWidget* widget, QSize size)
{
    if (qobject_cast<const QLabel*>(widget)) return size;
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect = QRect(QPoint(0, 0), size);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).size();
    }
    return {};
}

QString Caption(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) return button->text();
    return {};
}

bool CaptionFits(const QWidget* widget, QSize size)
{
    const QString caption = Caption(widget);
    if (caption.isEmpty()) return true;
    const QSize needed = widget->fontMetrics().size(Qt::TextShowMnemonic, caption);
    const QSize room = CaptionRoom(widget, size);
    return needed.width() <= room.width() && needed.height() <= room.height();
}

// The smallest scale at or above 1 at which every caption fits, as dialog units grow with the
// font: first the bound each caption sets, then up in small steps until rounding agrees.
double FittingScale(const std::vector<Placement>& placements)
{
    double scale = 1.0;
    for (const auto& placement : placements) {
        const QString caption = Caption(placement.widget);
        if (caption.isEmpty()) continue;
        const QSize design = ScaledRect(placement.twips, 1.0).size();
        const QSize padding = design - CaptionRoom(placement.widget, design);
        const QSize needed = placement.widget->fontMetrics().size(Qt::TextShowMnemonic, caption) + padding;
        scale = std::max({scale, double(needed.width()) / design.width(),
                          double(needed.height()) / design.height()});
    }
    auto allFit = [&](double candidate) {
        for (const auto& placement : placements) {
            if (!CaptionFits(placement.widget, ScaledRect(placement.twips, candidate).size())) return false;
        }
        return true;
    };
    // Growing always makes room in the end; the bound only guards against a font gone wrong.
    while (!allFit(scale) && scale < kLargestScale) scale += 1.0 / 1024;
    return scale;
}

// The folder a dialog opens in: the one of the path already in its box, else the home folder.
QString StartFolder(const QString& boxText)
{
    const QString path = TrimSpaces(boxText);
    if (!path.isEmpty()) {
        const QFileInfo info(path);
        if (info.absoluteDir().exists()) return info.absolutePath();
    }
    return QDir::homePath();
}

std::string LocalPath(const QString& boxText)
{
    return QFile::encodeName(TrimSpaces(boxText)).toStdString();
}

QString FailureText(int number, const QString& description, const std::string& file)
{
    // Failures from outside the core (memory) have no number of their own.
    const QString what = number > 0 ? frmMain::tr("Error %1: %2").arg(number).arg(description)
                                    : description.left(1).toUpper() + description.mid(1);
    QString text = frmMain::tr("The conversion failed.\n\n%1").arg(what);
    if (!file.empty()) text += frmMain::tr("\nFile: %1").arg(QDir::toNativeSeparators(QFile::decodeName(file.c_str())));
    return text;
}

// A window destroyed by another X client (xdotool windowclose, a window manager or compositor
// gone wrong) is gone for Qt's X connection without a word: the program would go on without a
// window. Its destruction ends the program, as Exit does.
class DestroyWatch : public QAbstractNativeEventFilter {
public:
    explicit DestroyWatch(const QWidget* window) : window_(window) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
        // Qt forgets the id of a window it destroys itself before the notice comes back.
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        const WId current = window_->internalWinId();
        if (current != 0 && destroyed->window == current) QCoreApplication::exit(0);
        return false;
    }

private:
    const QWidget* window_;
};

} // namespace

QString TrimSpaces(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ') ++begin;
    while (end > begin && text[end - 1] == u' ') --end;
    return text.mid(begin, end - begin);
}

FileDialog::FileDialog(QWidget* parent) : QFileDialog(parent)
{
    setOption(QFileDialog::DontUseNativeDialog, true);
}

void FileDialog::Prepare(const QString& title, const QString& filter, AcceptMode mode,
                         const QString& folder)
{
    setWindowTitle(title);
    setNameFilter(filter);
    setAcceptMode(mode);
    setFileMode(mode == AcceptOpen ? ExistingFile : AnyFile);
    setOption(DontConfirmOverwrite, false);
    setDefaultSuffix(QString());
    setDirectory(folder);
    // selectFile() ignores an empty name, so the name field of Qt's dialog is emptied directly.
    if (auto* nameField = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) nameField->clear();
}

QString FileDialog::FileName() const
{
    return selectedFiles().value(0);
}

void FileDialog::accept()
{
    const QString chosen = FileName();
    const QFileInfo info(chosen);
    if (acceptMode() == AcceptSave && !chosen.isEmpty() && !info.exists()) {
        const QString folder = QDir::toNativeSeparators(info.absolutePath());
        if (!QFileInfo(info.absolutePath()).isDir()) {
            QMessageBox::warning(this, windowTitle(),
                                 tr("%1\nThis folder doesn't exist.\nCheck the path and try again.").arg(folder));
            return;
        }
        const auto answer = QMessageBox::question(
            this, windowTitle(), tr("%1 doesn't exist.\nDo you want to create it?").arg(info.fileName()));
        if (answer != QMessageBox::Yes) return;
    }
    QFileDialog::accept();
}

void FileDialog::done(int result)
{
    HideCompletions();
    QFileDialog::done(result);
    // The window asks for the keyboard back itself: when a question of the dialog and the dialog
    // close one right after the other, a window manager may leave the focus on neither window.
    if (QWidget* owner = parentWidget()) owner->window()->activateWindow();
}

// Qt's name field takes every key, Enter too, so when Enter accepts the dialog while the name's
// completion list is up, its completer keeps the list open: a popup, which holds the keyboard,
// left on the screen by a dialog that is hidden, not destroyed, and the window gets no key
// until a click closes it. Closed while the dialog is still up, the focus goes back into the
// dialog, and from it to the window once the dialog closes.
void FileDialog::HideCompletions()
{
    const auto* nameField = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QCompleter* completer = nameField ? nameField->completer() : nullptr;
    if (completer && completer->popup()->isVisible()) completer->popup()->hide();
}

LockedLineEdit::LockedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    setReadOnly(true);
    connect(this, &QLineEdit::cursorPositionChanged, this, &LockedLineEdit::RestartBlink);
    connect(this, &QLineEdit::selectionChanged, this, &LockedLineEdit::RestartBlink);
}

void LockedLineEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (!caretShown_ || !hasFocus() || hasSelectedText()) return;
    const QRect around = cursorRect();
    QPainter painter(this);
    painter.fillRect(QRect(around.center().x(), around.top(), 1, around.height()), palette().text());
}

void LockedLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    RestartBlink();
}

void LockedLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    if (blinkTimer_ != 0) killTimer(blinkTimer_);
    blinkTimer_ = 0;
    caretShown_ = false;
    update();
}

void LockedLineEdit::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != blinkTimer_) return QLineEdit::timerEvent(event);
    caretShown_ = !caretShown_;
    update();
}

// The caret shows at once after a move, then blinks at the desktop's rate (0: it doesn't blink).
void LockedLineEdit::RestartBlink()
{
    if (!hasFocus()) return;
    if (blinkTimer_ != 0) killTimer(blinkTimer_);
    blinkTimer_ = 0;
    const int flashTime = QApplication::cursorFlashTime();
    if (flashTime > 0) blinkTimer_ = startTimer(flashTime / 2);
    caretShown_ = true;
    update();
}

frmMain::frmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      txtGymIn(new LockedLineEdit(this)),
      cmdOpenGym(new QPushButton(QStringLiteral("..."), this)),
      txtMidiOut(new LockedLineEdit(this)),
      cmdSaveMid(new QPushButton(QStringLiteral("..."), this)),
      cmdConvert(new QPushButton(tr("&Convert"), this)),
      cmdExit(new QPushButton(tr("E&xit"), this)),
      dlgOpen(new FileDialog(this))
{
    setWindowTitle(QStringLiteral("Vorlane"));
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/vorlane-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/vorlane-32.png"), QSize(32, 32));
    setWindowIcon(icon);

    Label1[0] = new QLabel(tr("&Gym file:"), this);
    Label1[2] = new QLabel(tr("&Mid file:"), this);
    Label1[0]->setBuddy(txtGymIn);
    Label1[2]->setBuddy(txtMidiOut);

    Label1[0]->setObjectName(QStringLiteral("Label1_0"));
    Label1[2]->setObjectName(QStringLiteral("Label1_2"));
    txtGymIn->setObjectName(QStringLiteral("txtGymIn"));
    cmdOpenGym->setObjectName(QStringLiteral("cmdOpenGym"));
    txtMidiOut->setObjectName(QStringLiteral("txtMidiOut"));
    cmdSaveMid->setObjectName(QStringLiteral("cmdSaveMid"));
    cmdConvert->setObjectName(QStringLiteral("cmdConvert"));
    cmdExit->setObjectName(QStringLiteral("cmdExit"));
    dlgOpen->setObjectName(QStringLiteral("dlgOpen"));

    // Enter and Esc press nothing: no button is the default or the cancel button.
    for (QPushButton* button : {cmdOpenGym, cmdSaveMid, cmdConvert, cmdExit}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    cmdConvert->setEnabled(false);

    setTabOrder(txtGymIn, cmdOpenGym);
    setTabOrder(cmdOpenGym, txtMidiOut);
    setTabOrder(txtMidiOut, cmdSaveMid);
    setTabOrder(cmdSaveMid, cmdConvert);
    setTabOrder(cmdConvert, cmdExit);
    txtGymIn->setFocus();

    connect(cmdOpenGym, &QPushButton::clicked, this, &frmMain::cmdOpenGym_Click);
    connect(cmdSaveMid, &QPushButton::clicked, this, &frmMain::cmdSaveMid_Click);
    connect(cmdConvert, &QPushButton::clicked, this, &frmMain::cmdConvert_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmMain::cmdExit_Click);
    connect(txtGymIn, &QLineEdit::textChanged, this, &frmMain::txtGymIn_Change);
    connect(txtMidiOut, &QLineEdit::textChanged, this, &frmMain::txtMidiOut_Change);

    LayOut();
    destroyWatch_ = std::make_unique<DestroyWatch>(this);
    QCoreApplication::instance()->installNativeEventFilter(destroyWatch_.get());
}

frmMain::~frmMain() = default;

void frmMain::LayOut()
{
    const std::vector<Placement> placements = {
        {Label1[0], QRect(120, 120, 735, 255)},   {txtGymIn, QRect(840, 120, 3255, 285)},
        {cmdOpenGym, QRect(4200, 120, 375, 255)}, {Label1[2], QRect(120, 480, 735, 255)},
        {txtMidiOut, QRect(840, 480, 3255, 285)}, {cmdSaveMid, QRect(4200, 480, 375, 255)},
        {cmdConvert, QRect(2520, 840, 975, 375)}, {cmdExit, QRect(3600, 840, 975, 375)},
    };
    layoutScale_ = FittingScale(placements);
    for (const auto& placement : placements) {
        placement.widget->setGeometry(ScaledRect(placement.twips, layoutScale_));
    }
    setFixedSize(Scaled(kClientWidthTwips, layoutScale_), Scaled(kClientHeightTwips, layoutScale_));
}

void frmMain::cmdOpenGym_Click()
{
    dlgOpen->Prepare(tr("Select a .GYM file"), tr("Genecyst YM log files (*.gym)"),
                     QFileDialog::AcceptOpen, StartFolder(txtGymIn->text()));
    // A cancelled dialog leaves the box as it was.
    if (dlgOpen->exec() != QDialog::Accepted) return;
    txtGymIn->setText(TrimSpaces(dlgOpen->FileName()));
}

void frmMain::cmdSaveMid_Click()
{
    dlgOpen->Prepare(tr("Select or Create a .MID file"), tr("Midi Format 0 (*.mid)"),
                     QFileDialog::AcceptSave, StartFolder(txtMidiOut->text()));
    if (dlgOpen->exec() != QDialog::Accepted) return;
    txtMidiOut->setText(TrimSpaces(dlgOpen->FileName()));
}

void frmMain::cmdConvert_Click()
{
    setCursor(Qt::WaitCursor);
    SetButtonsEnabled(false);
    // A failed conversion writes nothing, so the window reports it and stays, with both paths.
    QString failure;
    const std::string input = LocalPath(txtGymIn->text());
    std::string file = input;
    bool ending = false;
    try {
        const std::exception_ptr failed = ConvertAside(input, LocalPath(txtMidiOut->text()), file, ending);
        if (failed) std::rethrow_exception(failed);
    } catch (const ConversionStopped&) {
        // The program is ending; the output stays as it was.
    } catch (const VorlaneError& error) {
        failure = FailureText(error.number(), QString::fromStdString(error.description()), error.file());
    } catch (const std::bad_alloc&) {
        failure = FailureText(0, tr("there isn't enough memory for this conversion"), file);
    } catch (const std::exception& error) {
        failure = FailureText(0, QString::fromLocal8Bit(error.what()), file);
    }
    if (!failure.isEmpty() && !ending) {
        // The text holds file names, which must not be read as markup.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Vorlane"), failure, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    SetButtonsEnabled(true);
    unsetCursor();
}

// The window's two calls, on a thread of their own while the window's events go on, so that a
// window closed or destroyed meanwhile ends the program at once (`ending` says so): the
// conversion is stopped, and the old output stays. One that waits for its input (a pipe that
// stays silent) can't hear that; as nothing of the output exists yet, the program ends without
// it. What the calls threw, if anything; `file` becomes the output once the input is read.
std::exception_ptr frmMain::ConvertAside(const std::string& input, const std::string& output,
                                         std::string& file, bool& ending)
{
    constexpr auto kStopWait = std::chrono::milliseconds(1000);
    std::exception_ptr failed;
    std::atomic<bool> writing{false};
    std::atomic<bool> done{false};
    QEventLoop waiting;
    std::thread worker([&] {
        try {
            TranslateGym(input);
            file = output;
            writing = true;
            WriteMidiFile(output);
        } catch (...) {
            failed = std::current_exception();
        }
        done = true;
        QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Keys and clicks wait for the end of the conversion, as they did when it held the window's
    // thread; the window is drawn, and closed or destroyed, meanwhile. Only the end of the
    // program ends this loop before the conversion is done.
    waiting.exec(QEventLoop::ExcludeUserInputEvents);
    ending = !done;
    if (ending) {
        StopConversion();
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!done && (writing || std::chrono::steady_clock::now() < deadline)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done) std::_Exit(0);
    }
    worker.join();
    return failed;
}

void frmMain::cmdExit_Click()
{
    QCoreApplication::quit();
}

void frmMain::txtGymIn_Change()
{
    EnableConvert();
}

void frmMain::txtMidiOut_Change()
{
    EnableConvert();
}

void frmMain::EnableConvert()
{
    const QString gymIn = TrimSpaces(txtGymIn->text());
    const QString midiOut = TrimSpaces(txtMidiOut->text());
    cmdConvert->setEnabled(!gymIn.isEmpty() && !midiOut.isEmpty());
}

void frmMain::SetButtonsEnabled(bool enabled)
{
    for (QPushButton* button : {cmdOpenGym, cmdSaveMid, cmdConvert, cmdExit}) button->setEnabled(enabled);
}

} // namespace vorlane
