#pragma once

#include "logger/buspoller.h"
#include "logger/core/eventlevel.h"
#include "logger/core/health.h"
#include "logger/core/logformat.h"
#include "logger/core/logoptions.h"
#include "logger/core/readingsink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <vector>

// What the logger shows: the event lines, the live table on a terminal or
// the readings of --print, and the summary at the end. Standard output that
// can no longer be written is reported once by outputClosed().
// "<3>" in front of an error line where systemd's journal reads `file`,
// so it files the line as an error; empty elsewhere, and on Windows.
QByteArray errorLinePrefix(FILE *file);

class LogConsole : public QObject, public ReadingSink
{
    Q_OBJECT
public:
    explicit LogConsole(const LogOptions &options, QObject *parent = nullptr);

    // A line with the time in front.
    // The level goes to the journal as the line's priority.
    void event(EventLevel level, const QString &text);
    void event(const EventLine &line) { event(line.level, line.text); }
    // Once polling starts: the CSV header, the table of the recording in
    // `folder`.
    void start(const QString &folder);
    // A recorded reading: its texts and its workbook's rows go into the
    // live table, the reading itself to --print. Without either nothing
    // is done.
    void take(const LoggedReading &reading) override;
    bool wantsJson() const override { return m_print == PrintMode::Jsonl; }
    bool wantsHealth() const override { return m_table; }
    void healthChanged(const BusHealth &health) override { showHealth(health); }
    void setRows(int address, int rows);
    void showHealth(const BusHealth &health);
    // The table's last state stays on the screen; lines follow it.
    void endTable();
    // The cycles and each module's count.
    void summary(const CycleStats &stats, const BusHealth &health);

signals:
    void outputClosed();

private:
    struct Row {
        ModuleStatus status;
        QElapsedTimer sinceGood;
    };
    Row *row(int address);
    void refreshTable();
    void write(FILE *f, const QByteArray &bytes);

    PrintMode m_print;
    BusStatus m_bus;
    std::vector<Row> m_rows;
    QTimer m_tableTimer;
    bool m_table = false;
    bool m_tableDirty = false;
    bool m_eventsOnStderr = false;
    bool m_stdoutClosed = false;
};
