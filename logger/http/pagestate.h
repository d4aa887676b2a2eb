#pragma once

#include "logger/health.h"
#include "logger/reading.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <deque>
#include <map>

// What the live page shows, kept by the server: the latest health, a short
// trend of every module's readings, and the workbooks this run saved.
class PageState
{
public:
    // How far back the trend reaches, and its finest step.
    static constexpr qint64 TrendMs = 10 * 60 * 1000;
    static constexpr qint64 TrendStepMs = 1000;

    void setHealth(const BusHealth &health);
    const BusHealth &health() const { return m_health; }
    void addReading(const LoggedReading &reading);
    // A workbook file name this run saved; false for one seen before or that
    // is not a plain name of an .xlsx file.
    bool addWorkbook(const QString &name);
    bool hasWorkbook(const QString &name) const { return m_books.contains(name); }
    const QStringList &workbooks() const { return m_bookList; }

    // The first event of a stream: {"health":...,"trend":{"1":[[ms,mV,uA,mW],...]},
    // "workbooks":[...]}.
    QByteArray snapshotJson() const;

private:
    struct Point {
        qint64 ms;
        std::array<uint16_t, 3> raw;
    };
    BusHealth m_health;
    std::map<int, std::deque<Point>> m_trend;
    QSet<QString> m_books;
    QStringList m_bookList;
};
