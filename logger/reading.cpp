#include "logger/reading.h"

#include <QJsonDocument>
#include <QJsonObject>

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

QString readingTime(const QDateTime &t)
{
    // Qt writes an offset of zero as "Z"; consumers get +hh:mm always.
    // The local time is looked up once; the rest is arithmetic on UTC, which
    // asks the system's time zone nothing.
    const int offset = t.offsetFromUtc();
    const int a = offset < 0 ? -offset : offset;
    const QDateTime shifted =
        QDateTime::fromMSecsSinceEpoch(t.toMSecsSinceEpoch() + qint64(offset) * 1000, Qt::UTC);
    return shifted.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(a / 3600, 2, 10, QChar(u'0'))
               .arg((a % 3600) / 60, 2, 10, QChar(u'0'));
}

static QByteArray jsonString(const QString &s)
{
    // QJsonDocument quotes and escapes one value exactly as JSON wants.
    QByteArray doc =
        QJsonDocument(QJsonObject{{QStringLiteral("s"), s}}).toJson(QJsonDocument::Compact);
    return doc.mid(5, doc.size() - 6); // {"s":"..."} -> "..."
}

QByteArray readingFields(const LoggedReading &r)
{
    QByteArray out;
    out.reserve(288);
    out += "\"v\":" + QByteArray::number(ReadingVersion);
    out += ",\"time\":" + jsonString(readingTime(r.time));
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
    return out;
}

QByteArray readingJson(const LoggedReading &r)
{
    return '{' + readingFields(r) + '}';
}
