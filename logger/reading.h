#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// One recorded reading as every machine interface gives it: --print jsonl,
// the broker's reading and state messages, and the HTTP event stream. One
// serializer, one set of field names; docs/interface.md describes them.

// The interface version of these fields; a change to them raises it.
inline constexpr int ReadingVersion = 1;

// A module's energy and charge as they stood with a reading.
struct ReadingTotals {
    double energyWh = 0; // this run's
    double chargeAh = 0;
    double totalWh = 0; // the module's lifetime total, which only grows
    double totalAh = 0;
    QDateTime since;   // when the lifetime total started
    QString restarted; // why it started again from 0 in this run; mostly empty
};

struct LoggedReading {
    QDateTime time; // when the reply arrived, local with its offset
    int address = 0;
    std::array<uint16_t, 3> raw{}; // the registers: thousandths of V, mA and W
    int serial = 0;                // the reading's serial number in its workbook
    QString workbook;              // the workbook's file name, without folder
    qint64 seq = 0;                // per module, from 1, never repeats within a run
    QString run;                   // names the run, so seq restarts can be told apart
    std::optional<ReadingTotals> totals;
};

// A count of thousandths as a JSON number with three decimals: 12345 -> 12.345.
QByteArray thousandthsJson(int value);

// ISO 8601 with milliseconds and a numeric offset, never "Z":
// 2026-12-24T09:30:08.512+01:00.
QString readingTime(const QDateTime &t);

// "v","time","address","voltage_V","current_mA","power_W","seq","run",
// "workbook","serial", and "book" beside "workbook" (its name until the
// fields were one set); with totals "energy_Wh","charge_Ah",
// "energy_total_Wh","charge_total_Ah","totals_since" (and
// "totals_restarted" in the run that started them again); without the
// braces, for embedding.
QByteArray readingFields(const LoggedReading &r);

// {readingFields}
QByteArray readingJson(const LoggedReading &r);
