#include "logger/reading/reading.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <ctime>

QByteArray thousandthsJson(int value)
{
    const qint64 v = value;
    const qint64 a = v < 0 ? -v : v;
    QByteArray out = v < 0 ? QByteArray("-") : QByteArray();
    out += QByteArray::number(a / 1000);
    out += '.';
    const QByteArray frac = QByteArray::number(a % 1000);
    out += QByteArray(3 - frac.size(), '0') + frac;
    return out;
}

QDateTime localNow()
{
#ifdef Q_OS_WIN
    const QDateTime t = QDateTime::currentDateTime();
    return t.toOffsetFromUtc(t.offsetFromUtc());
#else
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // tzset() looks at the system's zone again (a stat of /etc/localtime,
    // dear after a wake-up): once a second is soon enough to notice the zone
    // changed. The zone's own rules, its summer time, apply to every reading.
    thread_local qint64 lookedMs = -1;
    if (lookedMs < 0 || ms - lookedMs >= 1000 || ms < lookedMs) {
        tzset();
        lookedMs = ms;
    }
    const time_t seconds = time_t(ms / 1000);
    tm local{};
    if (!localtime_r(&seconds, &local)) {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
        return t.toOffsetFromUtc(t.offsetFromUtc());
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, int(local.tm_gmtoff));
#endif
}

QString readingTime(const QDateTime &t)
{
    // Qt writes an offset of zero as "Z"; consumers get +hh:mm always.
    // The wall time is t's own date and time; its offset is how far that
    // reads from UTC, so the system's time zone is asked once.
    const QDate date = t.date();
    const QTime time = t.time();
    const QDateTime wall(date, time, Qt::UTC);
    const int offset = int((wall.toMSecsSinceEpoch() - t.toMSecsSinceEpoch()) / 1000);
    const int a = offset < 0 ? -offset : offset;
    if (date.year() < 0 || date.year() > 9999)
        return wall.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
               (offset < 0 ? u'-' : u'+') +
               QStringLiteral("%1:%2")
                   .arg(a / 3600, 2, 10, QChar(u'0'))
                   .arg((a % 3600) / 60, 2, 10, QChar(u'0'));
    // Every reading carries it: by hand rather than through a format.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", date.year(),
                  date.month(), date.day(), time.hour(), time.minute(), time.second(), time.msec(),
                  offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return QString::fromLatin1(text);
}

QByteArray jsonString(const QString &s)
{
    // The run and the workbook names repeat from one reading to the next:
    // kept quoted, per thread, a few dozen at most.
    thread_local QHash<QString, QByteArray> quoted;
    if (const auto it = quoted.constFind(s); it != quoted.constEnd())
        return *it;
    // QJsonDocument quotes and escapes one value exactly as JSON wants.
    const QByteArray doc =
        QJsonDocument(QJsonObject{{QStringLiteral("s"), s}}).toJson(QJsonDocument::Compact);
    QByteArray json = doc.mid(5, doc.size() - 6); // {"s":"..."} -> "..."
    if (quoted.size() >= 64)
        quoted.clear();
    quoted.insert(s, json);
    return json;
}

QByteArray readingFields(const LoggedReading &r)
{
    QByteArray out;
    out.reserve(288);
    out += "\"v\":" + QByteArray::number(ReadingVersion);
    // Digits and "-:.+T" only: nothing JSON would escape.
    out += ",\"time\":\"" + readingTime(r.time).toLatin1() + '"';
    out += ",\"address\":" + QByteArray::number(r.address);
    out += ",\"voltage_V\":" + thousandthsJson(r.raw[0]);
    out += ",\"current_mA\":" + thousandthsJson(r.raw[1]);
    out += ",\"power_W\":" + thousandthsJson(r.raw[2]);
    out += ",\"seq\":" + QByteArray::number(r.seq);
    out += ",\"run\":" + jsonString(r.run);
    const QByteArray book = jsonString(r.workbook);
    out += ",\"workbook\":" + book;
    out += ",\"serial\":" + QByteArray::number(r.serial);
    out += ",\"book\":" + book;
    if (const auto &t = r.totals) {
        // Six decimals: a thousandth of a watt over a few seconds still shows.
        out += ",\"energy_Wh\":" + QByteArray::number(t->energyWh, 'f', 6);
        out += ",\"charge_Ah\":" + QByteArray::number(t->chargeAh, 'f', 6);
        out += ",\"energy_total_Wh\":" + QByteArray::number(t->totalWh, 'f', 6);
        out += ",\"charge_total_Ah\":" + QByteArray::number(t->totalAh, 'f', 6);
        out += ",\"totals_since\":\"" + readingTime(t->since).toLatin1() + '"';
        if (!t->restarted.isEmpty())
            out += ",\"totals_restarted\":" + jsonString(t->restarted);
    }
    return out;
}

QByteArray readingJson(const LoggedReading &r)
{
    if (!r.json.isEmpty())
        return r.json;
    return '{' + readingFields(r) + '}';
}
