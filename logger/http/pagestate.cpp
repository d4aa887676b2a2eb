#include "logger/http/pagestate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

void PageState::setHealth(const BusHealth &health)
{
    m_health = health;
}

void PageState::addReading(const LoggedReading &reading)
{
    const qint64 ms = reading.time.toMSecsSinceEpoch();
    std::deque<Point> &points = m_trend[reading.address];
    if (!points.empty() && ms - points.back().ms < TrendStepMs)
        return;
    points.push_back({ms, reading.raw});
    while (!points.empty() && points.front().ms < ms - TrendMs)
        points.pop_front();
}

bool PageState::addWorkbook(const QString &name)
{
    if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || name.startsWith(u'.') ||
        !name.endsWith(QLatin1String(".xlsx")) || m_books.contains(name))
        return false;
    m_books.insert(name);
    m_bookList.append(name);
    return true;
}

QByteArray PageState::snapshotJson() const
{
    QJsonObject trend;
    for (const auto &[address, points] : m_trend) {
        QJsonArray list;
        for (const Point &p : points)
            list.append(QJsonArray{double(p.ms), p.raw[0], p.raw[1], p.raw[2]});
        trend.insert(QString::number(address), list);
    }
    QJsonArray books;
    for (const QString &b : m_bookList)
        books.append(b);
    const QByteArray rest = QJsonDocument(QJsonObject{{"trend", trend}, {"workbooks", books}})
                                .toJson(QJsonDocument::Compact);
    // {"health":<the health object as the API gives it>, ...rest}
    return "{\"health\":" + healthJson(m_health) + ',' + rest.mid(1);
}
