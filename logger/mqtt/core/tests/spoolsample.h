#pragma once

// A spool written from fixed messages and acknowledgements, then opened
// again: the same bytes whichever build writes it, so files kept from an
// earlier build show that the format has not moved.

#include "logger/mqtt/core/mqttspool.h"

#include <QByteArray>
#include <QString>

// As written: five messages, the first and the third acknowledged.
inline bool writeSampleSpool(const QString &path)
{
    MqttSpool spool;
    QString error;
    if (!spool.open(path, 1 << 20, &error))
        return false;
    for (int i = 1; i <= 5; ++i)
        if (spool.append("lab/rack1/" + QByteArray::number(i) + "/reading",
                         R"({"v":12.345,"ma":0.123,"w":1.234,"seq":)" + QByteArray::number(i) +
                             "}") != MqttSpool::Append::Stored)
            return false;
    MqttSpool::Message m;
    if (!spool.takeNext(&m) || !spool.takeNext(&m))
        return false;
    spool.acknowledge(1);
    spool.acknowledge(3);
    spool.close();
    return true;
}

// Opened again, one more message, closed: the acknowledged ones are gone.
inline bool reopenSampleSpool(const QString &path)
{
    MqttSpool spool;
    QString error;
    if (!spool.open(path, 1 << 20, &error))
        return false;
    const bool stored = spool.append("lab/rack1/6/reading", "{}") == MqttSpool::Append::Stored;
    spool.close();
    return stored;
}
