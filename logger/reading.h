#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>

// One recorded reading as every machine interface gives it: --print jsonl,
// the broker's reading and state messages, and the HTTP event stream. One
// serializer, one set of field names; docs/interface.md describes them.

// The interface version of these fields; a change to them raises it.
inline constexpr int ReadingVersion = 1;

struct LoggedReading {
    QDateTime time; // when the reply arrived, local with its offset
    int address = 0;
    std::array<uint16_t, 3> raw{}; // the registers: thousandths of V, mA and W
    int serial = 0;                // the reading's serial number in its workbook
    QString workbook;              // the workbook's file name, without folder
    qint64 seq = 0;                // per module, from 1, never repeats within a run
    QString run;                   // names the run, so seq restarts can be told apart
};

// A count of thousandths as a JSON number with three decimals: 12345 -> 12.345.
QByteArray thousandthsJson(int value);

// ISO 8601 with milliseconds and a numeric offset, never "Z":
// 2026-12-24T09:30:08.512+01:00.
QString readingTime(const QDateTime &t);

// "v","time","address","voltage_V","current_mA","power_W","seq","run",
// "workbook","serial", and "book" beside "workbook" (its name until the
// fields were one set), without the braces, for embedding.
QByteArray readingFields(const LoggedReading &r);

// {readingFields}
QByteArray readingJson(const LoggedReading &r);
