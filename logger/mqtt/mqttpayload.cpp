#include "logger/mqtt/mqttpayload.h"

QString payloadTime(const QDateTime &t)
{
    return readingTime(t);
}

static QByteArray asReadingFields(const MqttReading &m)
{
    LoggedReading r;
    r.time = m.time;
    r.address = m.address;
    r.raw = {uint16_t(m.voltage_mV), uint16_t(m.current_uA), uint16_t(m.power_mW)};
    r.seq = m.seq;
    r.run = m.run;
    r.workbook = m.book;
    r.serial = m.serial;
    return readingFields(r);
}

QByteArray readingPayload(const MqttReading &r)
{
    return '{' + asReadingFields(r) + '}';
}

QByteArray statePayload(bool answering, const MqttReading *latest)
{
    QByteArray out = "{\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"answering\":";
    out += answering ? "true" : "false";
    out += ",\"reading\":";
    out += latest ? '{' + asReadingFields(*latest) + '}' : QByteArray("null");
    out += '}';
    return out;
}
