#pragma once

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <exception>
#include <map>
#include <memory>
#include <string>

class QAbstractNativeEventFilter;

namespace vorlane {

// The file dialog of the window: Qt's own dialog, so that it behaves the same on every desktop.
// As a Save dialog it also asks before creating a new file and refuses a folder that doesn't
// exist; the replace question is Qt's own. One dialog serves both browse buttons.
class FileDialog : public QFileDialog {
    Q_OBJECT
public:
    explicit FileDialog(QWidget* parent);

    // Sets the dialog up for one use: the title, the one filter, Open or Save, an empty file name
    // and the folder to start in.
    void Prepare(const QString& title, const QString& filter, AcceptMode mode, const QString& folder);

    // The file that the user chose.
    QString FileName() const;

public slots:
    void accept() override;
    void done(int result) override;

private:
    void HideCompletions();
};

// A single-line box the user can focus, move the caret in, select and copy from, but not edit.
// Qt hides the caret of a read-only line edit, so this one draws it.
class LockedLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LockedLineEdit(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void RestartBlink();

    int blinkTimer_ = 0;
    bool caretShown_ = false;
};

// The main window: two locked path boxes filled through the file dialog, Convert and Exit.
class frmMain : public QWidget {
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // The one factor by which the layout, drawn for an 8-point font, is scaled so that every
    // caption fits its control with the current font: 1 when the font fits.
    double LayoutScale() const { return layoutScale_; }

    std::map<int, QLabel*> Label1; // members 0 and 2; there is no member 1
    LockedLineEdit* txtGymIn;
    QPushButton* cmdOpenGym;
    LockedLineEdit* txtMidiOut;
    QPushButton* cmdSaveMid;
    QPushButton* cmdConvert;
    QPushButton* cmdExit;
    FileDialog* dlgOpen;

public slots:
    void cmdOpenGym_Click();
    void cmdSaveMid_Click();
    void cmdConvert_Click();
    void cmdExit_Click();
    void txtGymIn_Change();
    void txtMidiOut_Change();

private:
    void EnableConvert();
    void SetButtonsEnabled(bool enabled);
    void LayOut();
    std::exception_ptr ConvertAside(const std::string& input, const std::string& output,
                                    std::string& file, bool& ending);

    double layoutScale_ = 1.0;
    // Ends the program when another X client destroys the window.
    std::unique_ptr<QAbstractNativeEventFilter> destroyWatch_;
};

// The text without its leading and trailing spaces (U+0020 only: tabs stay).
QString TrimSpaces(const QString& text);

} // namespace vorlane
