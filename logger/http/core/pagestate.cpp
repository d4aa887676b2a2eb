#include "logger/http/core/pagestate.h"

#include "logger/http/core/httprequest.h"
#include "logger/reading/reading.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

QList<WorkbookFile> listWorkbooks(const QString &folder, int limit)
{
    QList<WorkbookFile> out;
    const QFileInfoList entries =
        QDir(folder).entryInfoList({QStringLiteral("*.xlsx")}, QDir::Files | QDir::System);
    for (const QFileInfo &f : entries) {
        // A link is never served, so it is not listed either.
        if (f.isSymLink() || !f.isFile() || !workbookName(f.fileName()))
            continue;
        out.append({f.fileName(), f.size(), f.lastModified().toMSecsSinceEpoch()});
    }
    std::sort(out.begin(), out.end(), [](const WorkbookFile &a, const WorkbookFile &b) {
        return a.modifiedMs != b.modifiedMs ? a.modifiedMs > b.modifiedMs : a.name > b.name;
    });
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

QByteArray workbooksJson(const QList<WorkbookFile> &books)
{
    QJsonArray list;
    for (const WorkbookFile &b : books)
        list.append(
            QJsonObject{{"name", b.name},
                        {"size", double(b.size)},
                        {"time", readingTime(QDateTime::fromMSecsSinceEpoch(b.modifiedMs))}});
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

void PageState::setHealth(const BusHealth &health)
{
    m_health = health;
}

void PageState::addReading(const LoggedReading &reading)
{
    if (!reading.run.isEmpty())
        m_run = reading.run;
    const qint64 ms = reading.time.toMSecsSinceEpoch();
    std::deque<Point> &points = m_trend[reading.address];
    if (!points.empty() && ms - points.back().ms < TrendStepMs)
        return;
    points.push_back({ms, reading.raw});
    while (!points.empty() && points.front().ms < ms - TrendMs)
        points.pop_front();
}

QByteArray PageState::addEvent(const QDateTime &time, const QString &text)
{
    QByteArray line = QJsonDocument(QJsonObject{{"time", readingTime(time)}, {"text", text}})
                          .toJson(QJsonDocument::Compact);
    m_events.push_back(line);
    while (m_events.size() > size_t(EventsKept))
        m_events.pop_front();
    return line;
}

QByteArray PageState::snapshotJson(const QByteArray &workbooks) const
{
    // Written by hand: a big bench holds hundreds of thousands of numbers,
    // and a JSON document of them costs many times the text.
    QByteArray trend = "{";
    for (const auto &[address, points] : m_trend) {
        if (trend.size() > 1)
            trend += ',';
        trend += '"' + QByteArray::number(address) + "\":[";
        bool first = true;
        for (const Point &p : points) {
            if (!first)
                trend += ',';
            first = false;
            trend += '[' + QByteArray::number(p.ms) + ',' + QByteArray::number(p.raw[0]) + ',' +
                     QByteArray::number(p.raw[1]) + ',' + QByteArray::number(p.raw[2]) + ']';
        }
        trend += ']';
    }
    trend += '}';
    const QByteArray run =
        QJsonDocument(QJsonArray{m_run}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    QByteArray events = "[";
    for (const QByteArray &e : m_events)
        events += (events.size() > 1 ? "," : "") + e;
    events += ']';
    return "{\"health\":" + healthJson(m_health) + ",\"run\":" + run + ",\"events\":" + events +
           ",\"trend\":" + trend + ",\"workbooks\":" + workbooks + '}';
}
