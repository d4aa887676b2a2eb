#pragma once

#include "logger/core/health.h"
#include "logger/reading/reading.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <deque>
#include <map>

// A workbook in the output folder, as the page lists it.
struct WorkbookFile {
    QString name;
    qint64 size = 0;
    qint64 modifiedMs = 0; // since the epoch
};

// The workbooks of every run in folder: regular .xlsx files only (no links),
// newest first, at most limit of them.
QList<WorkbookFile> listWorkbooks(const QString &folder, int limit = 1000);
// [{"name":...,"size":...,"time":"2026-03-05T14:07:09.000+01:00"},...]
QByteArray workbooksJson(const QList<WorkbookFile> &books);

// What the live page shows, kept by the server: the latest health, a short
// trend of every module's readings, the run and when it started.
class PageState
{
public:
    // How far back the trend reaches, and its finest step.
    static constexpr qint64 TrendMs = 10 * 60 * 1000;
    static constexpr qint64 TrendStepMs = 1000;

    void setHealth(const BusHealth &health);
    const BusHealth &health() const { return m_health; }
    void addReading(const LoggedReading &reading);
    // A line of the logger's log, as the terminal shows it; the latest few
    // are kept. Returns the line as JSON: {"time":...,"text":...}.
    static constexpr int EventsKept = 20;
    QByteArray addEvent(const QDateTime &time, const QString &text);

    // The run the readings belong to and when it started, as readings name it.
    void setRun(const QString &run) { m_run = run; }
    const QString &run() const { return m_run; }

    // The first event of a stream: {"health":...,"run":...,"events":[...],
    // "trend":{"1":[[ms,mV,uA,mW],...]},"workbooks":[...]}, the workbooks as
    // given.
    QByteArray snapshotJson(const QByteArray &workbooks = "[]") const;

private:
    struct Point {
        qint64 ms;
        std::array<uint16_t, 3> raw;
    };
    BusHealth m_health;
    std::map<int, std::deque<Point>> m_trend;
    QString m_run;
    std::deque<QByteArray> m_events;
};
