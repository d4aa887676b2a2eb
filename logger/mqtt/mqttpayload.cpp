#include "logger/mqtt/mqttpayload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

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

QString payloadTime(const QDateTime &t)
{
    // Qt writes an offset of zero as "Z"; consumers get +hh:mm always.
    const int offset = t.offsetFromUtc();
    const int a = offset < 0 ? -offset : offset;
    return t.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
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

static QByteArray readingFields(const MqttReading &r)
{
    QByteArray out;
    out.reserve(256);
    out += "\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"time\":" + jsonString(payloadTime(r.time));
    out += ",\"address\":" + QByteArray::number(r.address);
    out += ",\"voltage_V\":" + thousandthsJson(r.voltage_mV);
    out += ",\"current_mA\":" + thousandthsJson(r.current_uA);
    out += ",\"power_W\":" + thousandthsJson(r.power_mW);
    out += ",\"seq\":" + QByteArray::number(r.seq);
    if (!r.run.isEmpty())
        out += ",\"run\":" + jsonString(r.run);
    if (!r.book.isEmpty()) {
        out += ",\"book\":" + jsonString(r.book);
        out += ",\"serial\":" + QByteArray::number(r.serial);
    }
    return out;
}

QByteArray readingPayload(const MqttReading &r)
{
    return '{' + readingFields(r) + '}';
}

QByteArray statePayload(bool answering, const MqttReading *latest)
{
    QByteArray out = "{\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"answering\":";
    out += answering ? "true" : "false";
    out += ",\"reading\":";
    out += latest ? '{' + readingFields(*latest) + '}' : QByteArray("null");
    out += '}';
    return out;
}
