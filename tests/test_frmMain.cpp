/*
 * Drives the converter's main window as a user would, with keys, mouse clicks and file dialogs,
 * and checks the widgets and the files left on disk. Around each test, init makes a new temporary
 * folder and a parent for timers, Open or OpenReady builds the window, and cleanup takes it all
 * down. A test that will meet modal dialogs queues its answers on a ModalScript before the click
 * that opens them, because that click returns after the dialogs have closed. Expected output comes
 * from running the conversion core directly, so these tests compare the window with the core and
 * not with stored MIDI bytes.
 */
#include "vorlane/Convert.h"
#include "frmMain.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vorlane::frmMain;

namespace {

// Key on and off on channel 0 at a middle C, a frame apart: a log with a note in it.
const QByteArray kLog = QByteArray::fromHex("01a422 01a069 0128f0 00 012800 00");
// A log that ends inside a register write.
const QByteArray kCutLog = QByteArray::fromHex("0128");

// The QByteArray constructor copies the bytes, so the result stays valid after midi is destroyed.
QByteArray Converted(const QByteArray& log)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(log.constData());
    const vorlane::Bytes midi = vorlane::ConvertLog(vorlane::ByteView(data, std::size_t(log.size())));
    return QByteArray(reinterpret_cast<const char*>(midi.data()), qsizetype(midi.size()));
}

// The file is closed by its destructor on return, so the bytes are on their way to disk before a
// test reads them back. A failed check here returns from this helper alone: the test is marked as
// failed, but its caller runs on.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A missing or unreadable file gives the same empty array as an empty one. Comparing the result
// with non-empty bytes therefore proves that the file exists as well.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Relies on the object name that Qt gives the field inside its own widget-based dialog, so it
// can't reach the field of a native dialog. Returns null if there is no such child.
QLineEdit* NameField(QFileDialog* dialog)
{
    return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

// Answers the modal windows that a step of a test opens, one after the other, as a user would:
// each step waits for a modal widget of its kind. The steps run from the event loops of the
// dialogs themselves, so a test can press a button that opens a dialog and drive it.
// Modal widgets that no step expects are recorded and closed, and a script that waits too long
// closes everything, so a test fails instead of hanging.
class ModalScript : public QObject {
public:
    // Polling starts at once, but Poll can run only from an event loop, so steps that are queued
    // straight after construction are in place before the first look.
    explicit ModalScript(QObject* parent) : QObject(parent)
    {
        connect(&poll_, &QTimer::timeout, this, &ModalScript::Poll);
        poll_.start(10);
        waiting_.start();
    }

    // Queues the next step for a Widget or a class derived from it. The static_cast holds because
    // Poll runs the action only on a window that the step's kind accepted. Actions often capture a
    // test's locals by reference, so those locals must outlive the dialogs.
    template <typename Widget>
    void Then(std::function<void(Widget*)> action)
    {
        steps_.push_back({&Widget::staticMetaObject, [action](QWidget* widget) {
                              action(static_cast<Widget*>(widget));
                          }});
    }

    // Turns true when the last step has been taken up, which is before its action has run, because
    // Poll advances next_ first.
    bool Finished() const { return next_ == steps_.size(); }
    const QStringList& Unexpected() const { return unexpected_; }

private:
    struct Step {
        const QMetaObject* kind;
        std::function<void(QWidget*)> action;
    };

    void Poll()
    {
        // With a message box open over a file dialog, this is the box; the file dialog comes back
        // as the active one when the box closes.
        QWidget* modal = QApplication::activeModalWidget();
        // With no modal window on screen nothing is consumed and no timeout is reported. A step
        // whose dialog never opens shows up as Finished() being false.
        if (!modal || !modal->isVisible()) return;
        // Tested before busy_, so that a dialog whose own action is stuck in a nested loop is
        // closed too. The clock isn't restarted here, so each later poll also closes whatever
        // modal window it finds.
        if (waiting_.elapsed() > 10000) {
            unexpected_ << QStringLiteral("timed out waiting at step %1").arg(next_);
            Dismiss(modal);
            return;
        }
        // Take the steps file dialog, message box, file dialog. The first action presses Enter and
        // the box opens inside that key press; the box isn't busy, so step two answers it. The
        // file dialog is then in front again, but the first action may not have returned yet.
        // Without this line, step three would start on the dialog in the middle of step one.
        if (busy_.contains(modal)) return; // its action is still running
        const bool expected = next_ < steps_.size() && steps_[next_].kind->cast(modal);
        if (!expected) {
            // A window that an earlier step handled can come back to the front while the script
            // waits for something else, or after its last step. It is left open without being
            // recorded, until it closes or the time limit runs out.
            if (!known_.contains(modal)) {
                unexpected_ << QStringLiteral("%1 \"%2\"").arg(modal->metaObject()->className(), modal->windowTitle());
                Dismiss(modal);
            }
            return;
        }
        // next_ moves on before the action runs, so that polls in a nested event loop look for the
        // following step. The action is copied because it runs later, after this call has
        // returned.
        const auto action = steps_[next_++].action;
        // The window may be closed and destroyed before the zero timer fires; the pointer is then
        // null and the action is skipped.
        QPointer<QWidget> target = modal;
        known_.insert(modal);
        busy_.insert(modal);
        waiting_.restart();
        // Run from a timer of its own, so that this poll goes on in the loop of any dialog that
        // the action opens.
        QTimer::singleShot(0, this, [this, action, target] {
            if (target) action(target);
            busy_.remove(target.data());
            // The time that an action itself took doesn't count against the wait for the next
            // step.
            waiting_.restart();
        });
    }

    // Rejecting a dialog makes the code that waits in its exec() see a cancel. Other modal widgets
    // have no such result and are just closed.
    static void Dismiss(QWidget* modal)
    {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        else modal->close();
    }

    QTimer poll_;
    QElapsedTimer waiting_;
    QList<Step> steps_;
    // Index of the step being waited for; equal to steps_.size() once all have been taken up.
    qsizetype next_ = 0;
    // Windows whose action is scheduled or still running.
    QSet<QWidget*> busy_;
    // Windows that some step has taken up, kept here after the action has ended.
    QSet<QWidget*> known_;
    QStringList unexpected_;
};


// Types `name` into the dialog's name field and presses Enter, as a user does.
void ChooseName(QFileDialog* dialog, const QString& name)
{
    QLineEdit* field = NameField(dialog);
    QVERIFY(field);
    field->setText(name);
    // A message box that the dialog opens in reply runs inside this key press, so the call may
    // return only after later steps of the script have answered it.
    QTest::keyClick(field, Qt::Key_Return);
}

// A box without the expected button fails the test here instead of crashing on a null pointer.
void Answer(QMessageBox* box, QMessageBox::StandardButton button)
{
    QVERIFY(box->button(button));
    box->button(button)->click();
}

} // namespace

// Qt Test runs the private slots as tests in the order of their declaration. init and cleanup
// aren't tests but run around every test and every data row, and a slot ending in _data fills the
// table of rows that its namesake is run with.
class tst_frmMain : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void opensWithEmptyBoxesAndFocusInTheInputBox();
    void isAFixedWindowWithTitleIconAndCloseBoxOnly();
    void layoutAtAFontThatFits_data();
    void layoutAtAFontThatFits();
    void layoutGrowsWithAWiderFont();
    void convertFollowsBothTrimmedPaths_data();
    void convertFollowsBothTrimmedPaths();
    void boxesTakeNoTypingOrPasteButCopy();
    void boxesShowTheCaret();
    void labelKeysMoveTheFocus();
    void altCDoesNothingWhileConvertIsDisabled();
    void altCConverts();
    void openDialogTakesOnlyAnExistingFile();
    void saveDialogAsksBeforeReplacingOrCreating();
    void saveDialogRefusesAMissingFolderAndCancelKeepsThePath();
    void convertWritesTheCoresBytesQuietly();
    void convertTwiceWritesTwice();
    void failedConversionReportsAndTheWindowStays();
    void outputThatIsTheInputIsRefused_data();
    void outputThatIsTheInputIsRefused();
    void exitEndsAtOnce();
    void closingTheWindowEnds();
    void closingTheWindowMidConversionEndsAndKeepsTheOldOutput();

private:
    // Shows a fresh window and makes it the active one, as at start.
    void Open();
    void Activate();
    // Opens the window with `log` written to in.gym, chosen as the input, and out.mid as the output.
    void OpenReady(const QByteArray& log);
    ModalScript* Script();

    std::unique_ptr<frmMain> window_;
    std::unique_ptr<QObject> timers_; // parents the scripts' polling timers
    // Owned by timers_. When cleanup destroys timers_, this becomes null, so the delete in
    // Script() does nothing at the start of the next test.
    QPointer<ModalScript> script_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString input_;
    QString output_;
};

void tst_frmMain::init()
{
    timers_ = std::make_unique<QObject>();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// Runs after a failed test as well. The window goes first, while the folder with its files still
// exists; dropping timers_ then stops the script's polling and any pending guard timer, so neither
// can reach into the next test.
void tst_frmMain::cleanup()
{
    window_.reset();
    timers_.reset();
    dir_.reset();
    QApplication::setFont(QFont());
}

void tst_frmMain::Open()
{
    window_ = std::make_unique<frmMain>();
    window_->show();
    Activate();
}

// Waits until the window system has really activated the window, since the focus widget and access
// keys such as Alt+C depend on an active window.
void tst_frmMain::Activate()
{
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void tst_frmMain::OpenReady(const QByteArray& log)
{
    Open();
    input_ = dir_->filePath(QStringLiteral("in.gym"));
    output_ = dir_->filePath(QStringLiteral("out.mid"));
    WriteBytes(input_, log);
    // The boxes are read-only to the user, but setText still works. Filling both also enables
    // Convert, by the rule that convertFollowsBothTrimmedPaths checks.
    window_->txtGymIn->setText(input_);
    window_->txtMidiOut->setText(output_);
}

// A new script for the next step of a test; the one before it stops answering.
ModalScript* tst_frmMain::Script()
{
    // Deleting the script takes it off the child list of timers_, so it isn't deleted twice, and
    // cancels its polling and any action still queued. Its steps may refer to locals of the test,
    // so it mustn't fire again.
    delete script_;
    script_ = new ModalScript(timers_.get());
    return script_;
}

void tst_frmMain::opensWithEmptyBoxesAndFocusInTheInputBox()
{
    Open();
    frmMain& w = *window_;
    QCOMPARE(QApplication::focusWidget(), w.txtGymIn);
    QVERIFY(w.txtGymIn->text().isEmpty());
    QVERIFY(w.txtMidiOut->text().isEmpty());
    QVERIFY(w.cmdOpenGym->isEnabled());
    QVERIFY(w.cmdSaveMid->isEnabled());
    QVERIFY(!w.cmdConvert->isEnabled());
    QVERIFY(w.cmdExit->isEnabled());
    // Label1 is looked up by key and not by position: it holds two labels, under 0 and 2.
    QCOMPARE(w.Label1.size(), std::size_t(2));
    QCOMPARE(w.Label1.at(0)->text(), QStringLiteral("&Gym file:"));
    QCOMPARE(w.Label1.at(2)->text(), QStringLiteral("&Mid file:"));
    QCOMPARE(w.Label1.at(0)->buddy(), w.txtGymIn);
    QCOMPARE(w.Label1.at(2)->buddy(), w.txtMidiOut);
    QCOMPARE(w.cmdOpenGym->text(), QStringLiteral("..."));
    QCOMPARE(w.cmdConvert->text(), QStringLiteral("&Convert"));
    QCOMPARE(w.cmdExit->text(), QStringLiteral("E&xit"));

    // Tab goes round in the window's order, past the disabled Convert.
    const QList<QWidget*> order = {w.cmdOpenGym, w.txtMidiOut, w.cmdSaveMid, w.cmdExit, w.txtGymIn};
    // Focus starts in txtGymIn, and that box ends the list, so the last Tab proves that the order
    // wraps round.
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // With both boxes filled Convert is enabled, so Tab from cmdSaveMid now stops there instead of
    // going on to Exit.
    w.txtMidiOut->setText(QStringLiteral("b.mid"));
    w.txtGymIn->setText(QStringLiteral("a.gym"));
    w.cmdSaveMid->setFocus();
    QTest::keyClick(w.cmdSaveMid, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.cmdConvert);
}

void tst_frmMain::isAFixedWindowWithTitleIconAndCloseBoxOnly()
{
    Open();
    frmMain& w = *window_;
    QCOMPARE(w.windowTitle(), QStringLiteral("Vorlane"));
    const Qt::WindowFlags flags = w.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.size());
    QCOMPARE(w.maximumSize(), w.size());

    const QList<QSize> sizes = w.windowIcon().availableSizes();
    QVERIFY2(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)), "the icon's two sizes");
    // Both sizes come from the program's resources, in 16 colours.
    for (int size : {16, 32}) {
        const QImage image(QStringLiteral(":/icons/vorlane-%1.png").arg(size));
        QCOMPARE(image.size(), QSize(size, size));
        // colorCount() is the length of the image's palette. An icon saved in true colour has no
        // palette and would give 0.
        QCOMPARE(image.colorCount(), 16);
    }

    // An auto-default button in a dialog can be pressed by Enter while the focus is elsewhere.
    // Both flags must be off, so that only a deliberate key or click starts a conversion or ends
    // the program.
    for (QPushButton* button : {w.cmdOpenGym, w.cmdSaveMid, w.cmdConvert, w.cmdExit}) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
    for (QWidget* child : w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The file dialog is a direct child of the window too, but it isn't one of its controls.
        if (child != w.dlgOpen) QVERIFY2(child->toolTip().isEmpty(), qPrintable(child->objectName()));
    }
    QVERIFY(w.txtGymIn->isReadOnly());
    QVERIFY(w.txtMidiOut->isReadOnly());
}

// Positions at scale 1.0, looked up by object name. The numbers hang together: Exit ends at 240 +
// 65 = 305, as do the browse buttons at 280 + 25, and its bottom edge is at 56 + 25 = 81. The
// window size of 313 by 89 leaves 8 pixels beyond both.
void tst_frmMain::layoutAtAFontThatFits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("pixels");
    QTest::newRow("Gym label") << "Label1_0" << QRect(8, 8, 49, 17);
    QTest::newRow("input box") << "txtGymIn" << QRect(56, 8, 217, 19);
    QTest::newRow("input browse") << "cmdOpenGym" << QRect(280, 8, 25, 17);
    QTest::newRow("Mid label") << "Label1_2" << QRect(8, 32, 49, 17);
    QTest::newRow("output box") << "txtMidiOut" << QRect(56, 32, 217, 19);
    QTest::newRow("output browse") << "cmdSaveMid" << QRect(280, 32, 25, 17);
    QTest::newRow("Convert") << "cmdConvert" << QRect(168, 56, 65, 25);
    QTest::newRow("Exit") << "cmdExit" << QRect(240, 56, 65, 25);
}

void tst_frmMain::layoutAtAFontThatFits()
{
    QFETCH(QString, name);
    QFETCH(QRect, pixels);
    QFont small = QApplication::font();
    // Small enough for the captions to fit their unscaled controls. The size is in pixels, so it
    // doesn't vary with the screen's resolution, and it must be set before Open() because the
    // scale is worked out from the font.
    small.setPixelSize(9);
    QApplication::setFont(small);
    Open();
    QCOMPARE(window_->LayoutScale(), 1.0);
    QCOMPARE(window_->size(), QSize(313, 89));
    auto* control = window_->findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), pixels);
}

void tst_frmMain::layoutGrowsWithAWiderFont()
{
    QFont wide = QApplication::font();
    wide.setPixelSize(20);
    QApplication::setFont(wide);
    Open();
    frmMain& w = *window_;
    const double scale = w.LayoutScale();
    QVERIFY2(scale > 1.5, qPrintable(QString::number(scale)));
    // Both sides grow by the same factor and are rounded to whole pixels: a scale of 2 would give
    // 626 by 178.
    QCOMPARE(w.size(), QSize(qRound(313 * scale), qRound(89 * scale)));
    // Every caption fits; one of them just so, or the scale would be larger than it needs.
    bool tight = false;
    for (QWidget* control : w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QString caption;
        QSize room = control->size();
        if (auto* label = qobject_cast<QLabel*>(control)) caption = label->text();
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            caption = button->text();
            QStyleOptionButton option;
            option.initFrom(button);
            // A button's caption has less room than the button, because the style takes some for
            // the frame and margins. A label is measured against its whole size.
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).size();
        }
        if (caption.isEmpty()) continue;
        // TextShowMnemonic leaves out the ampersand, so "E&xit" is measured as the four letters
        // that are drawn.
        const QSize needed = control->fontMetrics().size(Qt::TextShowMnemonic, caption);
        QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(), qPrintable(caption));
        // Tight means within about 3 percent of the room. A caption 100 pixels wide is tight in
        // 102, since 103 is more than 102, but not in 104.
        tight = tight || needed.width() * 1.03 > room.width() || needed.height() * 1.03 > room.height();
    }
    QVERIFY(tight);
    // The layout keeps its proportions: Exit still ends where the browse buttons end.
    QCOMPARE(w.cmdExit->geometry().right(), w.cmdSaveMid->geometry().right());
    QCOMPARE(w.txtGymIn->geometry().left(), w.txtMidiOut->geometry().left());
}

void tst_frmMain::convertFollowsBothTrimmedPaths_data()
{
    QTest::addColumn<QString>("gymIn");
    QTest::addColumn<QString>("midiOut");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("both empty") << "" << "" << false;
    QTest::newRow("input only") << "a.gym" << "" << false;
    QTest::newRow("output only") << "" << "b.mid" << false;
    QTest::newRow("output only spaces") << "a.gym" << "   " << false;
    QTest::newRow("input only spaces") << " " << "b.mid" << false;
    // Only spaces are trimmed. QString::trimmed() strips tabs as well and would make this row
    // fail.
    QTest::newRow("a tab is not a space") << "\t" << "b.mid" << true;
    QTest::newRow("both filled") << "a.gym" << "b.mid" << true;
    QTest::newRow("both padded with spaces") << "  a.gym " << " b.mid  " << true;
}

void tst_frmMain::convertFollowsBothTrimmedPaths()
{
    QFETCH(QString, gymIn);
    QFETCH(QString, midiOut);
    QFETCH(bool, enabled);
    Open();
    window_->txtGymIn->setText(gymIn);
    window_->txtMidiOut->setText(midiOut);
    QCOMPARE(window_->cmdConvert->isEnabled(), enabled);
    // Either box changing runs the rule: emptying the input again disables Convert.
    window_->txtGymIn->setText(QString());
    QVERIFY(!window_->cmdConvert->isEnabled());
}

void tst_frmMain::boxesTakeNoTypingOrPasteButCopy()
{
    Open();
    QLineEdit* box = window_->txtGymIn;
    box->setText(QStringLiteral("/music/song.gym"));
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("abc"));
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClick(box, Qt::Key_Home);
    QTest::keyClick(box, Qt::Key_Delete);
    // Gives the paste something to insert; with an empty clipboard, unchanged text would prove
    // nothing. In the same way, Ctrl+A comes before Ctrl+X so that there is a selection to cut.
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(box->text(), QStringLiteral("/music/song.gym"));
    QCOMPARE(QApplication::focusWidget(), box);

    // Selecting with the keyboard and copying still work.
    QTest::keyClick(box, Qt::Key_End);
    // Eight steps to the left from the end cover the eight characters of "song.gym".
    for (int i = 0; i < 8; ++i) QTest::keyClick(box, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(box->selectedText(), QStringLiteral("song.gym"));
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("song.gym"));
}

void tst_frmMain::boxesShowTheCaret()
{
    Open();
    QLineEdit* box = window_->txtGymIn;
    box->setText(QStringLiteral("song.gym"));
    QTest::keyClick(box, Qt::Key_End);
    // The inside of the box, away from the frame that shows the focus.
    const QRect inside = box->rect().adjusted(4, 4, -4, -4);
    // The box has had the focus since the window opened, and End leaves nothing selected. The text
    // is the same in both grabs, so a difference inside the frame comes from the caret.
    const QImage focused = box->grab().toImage().copy(inside);
    window_->cmdOpenGym->setFocus();
    const QImage unfocused = box->grab().toImage().copy(inside);
    QVERIFY(focused != unfocused);
}

void tst_frmMain::labelKeysMoveTheFocus()
{
    Open();
    // The focus starts in the input box, so the output box goes first; Alt+G then has a real move
    // to make.
    QTest::keyClick(window_.get(), Qt::Key_M, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), window_->txtMidiOut);
    QTest::keyClick(window_.get(), Qt::Key_G, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), window_->txtGymIn);
}

void tst_frmMain::altCDoesNothingWhileConvertIsDisabled()
{
    OpenReady(kLog);
    // The input is a good log, so the spaces in this box are all that holds Convert back.
    window_->txtMidiOut->setText(QStringLiteral("  "));
    ModalScript* script = Script();
    QSignalSpy clicks(window_->cmdConvert, &QPushButton::clicked);
    QTest::keyClick(window_.get(), Qt::Key_C, Qt::AltModifier);
    QTest::qWait(400); // longer than an access key's animated click
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(script->Unexpected(), QStringList());
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), QStringList{QStringLiteral("in.gym")});
}

void tst_frmMain::altCConverts()
{
    OpenReady(kLog);
    QTest::keyClick(window_.get(), Qt::Key_C, Qt::AltModifier);
    // An access key presses the button with a short animation, so the conversion starts after
    // keyClick has returned. The read is repeated until the bytes match; before the file exists it
    // gives an empty array.
    QTRY_COMPARE(ReadBytes(output_), Converted(kLog));
}

void tst_frmMain::openDialogTakesOnlyAnExistingFile()
{
    Open();
    const QString song = dir_->filePath(QStringLiteral("song.gym"));
    WriteBytes(song, kLog);
    ModalScript* script = Script();
    // These steps run inside the mouseClick below, so capturing locals by reference is fine. The
    // missing name brings up a refusal, after which the same dialog is still open and takes the
    // third step.
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog, window_->dlgOpen);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select a .GYM file"));
        QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Genecyst YM log files (*.gym)")});
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog->directory().absolutePath(), QDir::homePath());
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(NameField(dialog)->text(), QString());
        ChooseName(dialog, dir_->filePath(QStringLiteral("missing.gym")));
    });
    script->Then<QMessageBox>([](QMessageBox* box) {
        QVERIFY2(box->text().contains(QStringLiteral("not found")), qPrintable(box->text()));
        Answer(box, QMessageBox::Ok);
    });
    script->Then<QFileDialog>([&](QFileDialog* dialog) { ChooseName(dialog, song); });
    QTest::mouseClick(window_->cmdOpenGym, Qt::LeftButton);
    QVERIFY(script->Finished());
    QCOMPARE(script->Unexpected(), QStringList());
    QCOMPARE(window_->txtGymIn->text(), song);

    // Again: the dialog starts in the chosen file's folder, with an empty name.
    script = Script();
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog->directory().absolutePath(), QDir(dir_->path()).absolutePath());
        QCOMPARE(NameField(dialog)->text(), QString());
        dialog->reject();
    });
    QTest::mouseClick(window_->cmdOpenGym, Qt::LeftButton);
    QVERIFY(script->Finished());
    QCOMPARE(window_->txtGymIn->text(), song);
}

void tst_frmMain::saveDialogAsksBeforeReplacingOrCreating()
{
    Open();
    const QString existing = dir_->filePath(QStringLiteral("old.mid"));
    WriteBytes(existing, "old");
    QStringList questions;
    ModalScript* script = Script();
    // Answering No must lead back to the same dialog, which then takes the same name again and
    // gets a Yes. The old file keeps its bytes through both answers.
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select or Create a .MID file"));
        QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Midi Format 0 (*.mid)")});
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(NameField(dialog)->text(), QString());
        ChooseName(dialog, existing);
    });
    script->Then<QMessageBox>([&](QMessageBox* box) {
        questions << box->text();
        Answer(box, QMessageBox::No);
    });
    script->Then<QFileDialog>([&](QFileDialog* dialog) { ChooseName(dialog, existing); });
    script->Then<QMessageBox>([&](QMessageBox* box) { Answer(box, QMessageBox::Yes); });
    QTest::mouseClick(window_->cmdSaveMid, Qt::LeftButton);
    QCOMPARE(script->Unexpected(), QStringList());
    QVERIFY(script->Finished());
    QCOMPARE(window_->txtMidiOut->text(), existing);
    QVERIFY2(questions.value(0).contains(QStringLiteral("replace")), qPrintable(questions.value(0)));
    QCOMPARE(ReadBytes(existing), QByteArray("old")); // choosing writes nothing

    // A new name: asked whether to create it; no keeps the dialog open; no suffix is added.
    Activate();
    questions.clear();
    script = Script();
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(NameField(dialog)->text(), QString());
        // A bare name is resolved against the dialog's folder, which is that of the file chosen in
        // the first round.
        ChooseName(dialog, QStringLiteral("new.mid"));
    });
    script->Then<QMessageBox>([&](QMessageBox* box) {
        questions << box->text();
        Answer(box, QMessageBox::No);
    });
    script->Then<QFileDialog>([&](QFileDialog* dialog) { ChooseName(dialog, QStringLiteral("new")); });
    script->Then<QMessageBox>([&](QMessageBox* box) {
        questions << box->text();
        Answer(box, QMessageBox::Yes);
    });
    QTest::mouseClick(window_->cmdSaveMid, Qt::LeftButton);
    QCOMPARE(script->Unexpected(), QStringList());
    QVERIFY(script->Finished());
    QCOMPARE(window_->txtMidiOut->text(), dir_->filePath(QStringLiteral("new")));
    QCOMPARE(questions.size(), 2);
    QVERIFY2(questions[0].contains(QStringLiteral("new.mid")) && questions[0].contains(QStringLiteral("create")),
             qPrintable(questions[0]));
    QVERIFY(!QFile::exists(dir_->filePath(QStringLiteral("new"))));
}

void tst_frmMain::saveDialogRefusesAMissingFolderAndCancelKeepsThePath()
{
    Open();
    const QString kept = dir_->filePath(QStringLiteral("kept.mid"));
    // The file itself doesn't exist. Its folder is enough to decide where the dialog starts, and
    // the text must survive the cancelled dialog unchanged.
    window_->txtMidiOut->setText(kept);
    QString refusal;
    ModalScript* script = Script();
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog->directory().absolutePath(), QDir(dir_->path()).absolutePath());
        ChooseName(dialog, QStringLiteral("no-such-folder/song.mid"));
    });
    script->Then<QMessageBox>([&](QMessageBox* box) {
        refusal = box->text();
        box->accept();
    });
    script->Then<QFileDialog>([&](QFileDialog* dialog) {
        QVERIFY(dialog->isVisible()); // still open after the refusal
        dialog->reject();
    });
    QTest::mouseClick(window_->cmdSaveMid, Qt::LeftButton);
    QVERIFY(script->Finished());
    QCOMPARE(script->Unexpected(), QStringList());
    QVERIFY2(refusal.contains(QStringLiteral("no-such-folder")) && refusal.contains(QStringLiteral("doesn't exist")),
             qPrintable(refusal));
    QCOMPARE(window_->txtMidiOut->text(), kept);
    QVERIFY(!QDir(dir_->filePath(QStringLiteral("no-such-folder"))).exists());
}

void tst_frmMain::convertWritesTheCoresBytesQuietly()
{
    OpenReady(kLog);
    // One path is padded in front and the other behind. The conversion must use the trimmed paths,
    // while the boxes keep the text as it was.
    window_->txtGymIn->setText(QStringLiteral("  ") + input_);
    window_->txtMidiOut->setText(output_ + QStringLiteral(" "));
    ModalScript* script = Script();
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    // No waiting is needed: the click returns once the conversion has finished.
    QCOMPARE(ReadBytes(output_), Converted(kLog));
    // Gives the script, which polls every 10 ms, time to catch a message box that opens late.
    QTest::qWait(100);
    QCOMPARE(script->Unexpected(), QStringList()); // success shows no message
    for (QPushButton* button : {window_->cmdOpenGym, window_->cmdSaveMid, window_->cmdConvert, window_->cmdExit})
        QVERIFY(button->isEnabled());
    QCOMPARE(window_->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(window_->txtGymIn->text(), QStringLiteral("  ") + input_);
    QCOMPARE(window_->txtMidiOut->text(), output_ + QStringLiteral(" "));
}

void tst_frmMain::convertTwiceWritesTwice()
{
    OpenReady(kLog);
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    QCOMPARE(ReadBytes(output_), Converted(kLog));
    // Without other bytes in between, a second click that wrote nothing would pass unnoticed.
    WriteBytes(output_, "overwritten by someone else");
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    QCOMPARE(ReadBytes(output_), Converted(kLog));
}

void tst_frmMain::failedConversionReportsAndTheWindowStays()
{
    OpenReady(kCutLog);
    const QString& input = input_;
    const QString& output = output_;
    WriteBytes(output, "precious");
    QString title;
    QString text;
    // Starts as something other than the expected PlainText, so the check can't pass unless the
    // step has run.
    Qt::TextFormat format = Qt::AutoText;
    bool busyWhileShown = false;
    ModalScript* script = Script();
    script->Then<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        format = box->textFormat();
        // Sampled while the box is open: the window must stay busy until the user has dismissed
        // the error.
        busyWhileShown = window_->cursor().shape() == Qt::WaitCursor && !window_->cmdExit->isEnabled();
        box->accept();
    });
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    QVERIFY(script->Finished());
    QTest::qWait(100);
    QCOMPARE(script->Unexpected(), QStringList()); // one box, no more
    QCOMPARE(title, QStringLiteral("Vorlane"));
    QVERIFY2(text.contains(QStringLiteral("Error 201: the log ends inside a command")), qPrintable(text));
    QVERIFY2(text.contains(input), qPrintable(text));
    QCOMPARE(format, Qt::PlainText); // a name such as "<b>x</b>.gym" shows as it is
    QVERIFY(busyWhileShown);

    QVERIFY(window_->isVisible());
    QCOMPARE(window_->txtGymIn->text(), input);
    QCOMPARE(window_->txtMidiOut->text(), output);
    for (QPushButton* button : {window_->cmdOpenGym, window_->cmdSaveMid, window_->cmdConvert, window_->cmdExit})
        QVERIFY(button->isEnabled());
    QCOMPARE(window_->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(ReadBytes(output), QByteArray("precious"));

    // The window goes on working: a good log converts now.
    WriteBytes(input, kLog);
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    QCOMPARE(ReadBytes(output), Converted(kLog));
}

void tst_frmMain::outputThatIsTheInputIsRefused_data()
{
    QTest::addColumn<QString>("output"); // relative to the folder that holds in.gym
    QTest::newRow("the same path") << "in.gym";
    QTest::newRow("a hard link to it") << "hard.mid";
    QTest::newRow("a symbolic link to it") << "soft.mid";
    QTest::newRow("another spelling of its path") << "./a/../in.gym";
}

void tst_frmMain::outputThatIsTheInputIsRefused()
{
    QFETCH(QString, output);
    OpenReady(kLog);
    const QDir dir(dir_->path());
    // The spelling "./a/../in.gym" passes through this folder, so the path resolves only if the
    // folder exists.
    QVERIFY(dir.mkdir(QStringLiteral("a")));
    const QByteArray hardLink = QFile::encodeName(dir.filePath(QStringLiteral("hard.mid")));
    // A hard link is a second name for the same file, with no target to follow. Comparing paths
    // can't reveal it; only the identity of the file can.
    QCOMPARE(::link(QFile::encodeName(input_).constData(), hardLink.constData()), 0);
    QVERIFY(QFile::link(input_, dir.filePath(QStringLiteral("soft.mid"))));
    const QString chosen = dir_->path() + u'/' + output;
    window_->txtMidiOut->setText(chosen);
    // What is in the folder, each entry with its link target and bytes: nothing may change.
    const auto contents = [&] {
        // Link targets are listed besides the bytes, because a symbolic link replaced by a regular
        // file of equal content would otherwise look unchanged. Hidden entries are included so
        // that a leftover temporary file shows up too.
        QStringList entries;
        const auto filter = QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot;
        for (const QFileInfo& entry : dir.entryInfoList(filter, QDir::Name))
            entries << entry.fileName() + u' ' + entry.symLinkTarget() + u' ' + ReadBytes(entry.filePath()).toHex();
        return entries;
    };
    const QStringList before = contents();

    QString title;
    QString text;
    ModalScript* script = Script();
    script->Then<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
    QVERIFY(script->Finished());
    QCOMPARE(script->Unexpected(), QStringList());
    QCOMPARE(title, QStringLiteral("Vorlane"));
    QVERIFY2(text.contains(QStringLiteral("Error 405: the output would replace the input")), qPrintable(text));
    // The message names the output path as it stands in the box, not the file that it resolves to.
    QVERIFY2(text.contains(QStringLiteral("File: ") + chosen), qPrintable(text));
    QCOMPARE(ReadBytes(input_), kLog);
    QCOMPARE(contents(), before);
    QCOMPARE(window_->txtMidiOut->text(), chosen);
}

void tst_frmMain::exitEndsAtOnce()
{
    Open();
    ModalScript* script = Script();
    // Queued so that the click happens inside exec(); a quit asked for before the loop runs would
    // have no effect on it.
    QTimer::singleShot(0, window_.get(), [this] { QTest::mouseClick(window_->cmdExit, Qt::LeftButton); });
    // A guard: if the window doesn't end the loop, exec() returns 1 after five seconds and the
    // comparison below fails. With timers_ as its context, the guard is cancelled by cleanup and
    // can't end the loop of a later test.
    QTimer::singleShot(5000, timers_.get(), [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(script->Unexpected(), QStringList());
    QVERIFY(!window_->isVisible());
}

void tst_frmMain::closingTheWindowEnds()
{
    Open();
    QTimer::singleShot(0, window_.get(), [this] { window_->close(); });
    QTimer::singleShot(5000, timers_.get(), [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
}

void tst_frmMain::closingTheWindowMidConversionEndsAndKeepsTheOldOutput()
{
    Open();
    // A log that flows into a FIFO for as long as it is read: a conversion that goes on.
    const QByteArray fifo = QFile::encodeName(dir_->filePath(QStringLiteral("slow.gym")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    output_ = dir_->filePath(QStringLiteral("out.mid"));
    WriteBytes(output_, "precious");
    window_->txtGymIn->setText(QFile::decodeName(fifo));
    window_->txtMidiOut->setText(output_);
    struct sigaction ignore {};
    struct sigaction old {};
    // By default SIGPIPE would end the whole test process. When it is ignored, the write returns
    // -1 instead and the writer's loop stops.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old); // the window's end closes the FIFO under the writer
    // Set by the writer after each write that gets through, which can't happen until the
    // conversion has opened the FIFO for reading. It tells the closer timer that a conversion is
    // under way.
    std::atomic<bool> flowing{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Blocks until the FIFO is opened for reading, which is why this runs on a thread of its
        // own.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
        // Each piece is 3 * 20000 = 60000 bytes of complete commands. With a pause of 20 ms after
        // each, 150 pieces take at least 3 seconds, far longer than the closer needs.
        const QByteArray piece = QByteArray::fromHex("0128f0").repeated(20000);
        // A few seconds at most, so that a window that waits for the conversion fails the test
        // instead of hanging it.
        for (int pieces = 0; fd >= 0 && !done && pieces < 150 &&
                             ::write(fd, piece.constData(), std::size_t(piece.size())) > 0;
             ++pieces) {
            flowing = true;
            ::usleep(20000);
        }
        if (fd >= 0) ::close(fd);
    });
    // Shows that the click on Convert was made and came back, so the program didn't end with the
    // conversion's call still open.
    bool convertReturned = false;
    QTimer::singleShot(0, window_.get(), [&] {
        QTest::mouseClick(window_->cmdConvert, Qt::LeftButton);
        convertReturned = true;
    });
    QTimer closer;
    connect(&closer, &QTimer::timeout, window_.get(), [&] {
        // exchange() clears the flag, so close() is called again only if another write has got
        // through since.
        if (flowing.exchange(false)) window_->close();
    });
    closer.start(10);
    QTimer::singleShot(5000, timers_.get(), [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(convertReturned);
    done = true;
    // A writer still waiting for a reader is let go.
    const int release = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The writer uses this function's locals by reference and relies on SIGPIPE being ignored, so
    // it must end before the old handler is restored and the function returns.
    writer.join();
    if (release >= 0) ::close(release);
    ::sigaction(SIGPIPE, &old, nullptr);
    QCOMPARE(ReadBytes(output_), QByteArray("precious"));
    // QDir::System is needed for the FIFO to be listed at all, and QDir::Hidden would show a
    // partial output left under a hidden name. The listing is sorted by name, as is the expected
    // list.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("out.mid"), QStringLiteral("slow.gym")}));
}

// Supplies main(), which creates the application object and runs the tests. The .moc file is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(tst_frmMain)
#include "test_frmMain.moc"
