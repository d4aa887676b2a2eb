#pragma once

#include "appstate.h"
#include "spreadsheet.h"

#include <QDateTime>
#include <QObject>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

// The controls the recording reads and drives.
struct RecorderUi {
    QPushButton *Command1, *Command2;
    std::array<QLabel *, 3> AI_SHOW;
};

// The recording button and the workbook procedures of the window. A workbook
// whose save failed is kept, with all its rows, and tried again at every later
// save; RecordFlag stays "1" while any is kept.
class Recorder : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // Connects Command2's clicked to Command2_Click.
    Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent = nullptr);
    ~Recorder() override;

    void Command2_Click();
    void StartWorkbook();
    void AppendRow();
    void SaveWorkbook();

    // The open workbook, or any earlier one, is not saved yet.
    bool hasUnsaved() const { return xlApp || !m_unsaved.empty(); }
    int unsavedCount() const { return int(m_unsaved.size()) + (xlApp ? 1 : 0); }
    // Files written by the saves so far, oldest first.
    const QStringList &savedFiles() const { return m_savedFiles; }

    // The local time used for stamps and rows.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    std::unique_ptr<SpreadsheetApp> xlApp;
    Workbook *xlBook = nullptr;
    Worksheet *xlSheet = nullptr;

private:
    struct Unsaved {
        std::unique_ptr<SpreadsheetApp> app;
        QString bookName;
    };
    enum class Outcome { Saved, Failed };
    Outcome saveBook(SpreadsheetApp &app, const QString &bookName, QString *folder);
    void keepOpenWorkbook();
    void release();
    void showLater(const QString &text);

    RecorderUi m_ui;
    FormVars &m_vars;
    MessageFn m_showMessage;
    Clock m_clock;
    std::vector<Unsaved> m_unsaved;
    QStringList m_savedFiles;
    bool m_toldFallback = false;
};
