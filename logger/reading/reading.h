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

// Built once where a reply is judged (the module, the time, the values and
// their texts), then given its place in the run and its workbook, and handed
// as it is to every consumer: the workbook and its journal, the broker, the
// page, the console.
struct LoggedReading {
    QDateTime time; // when the reply arrived, local with its offset
    int address = 0;
    std::array<uint16_t, 3> raw{}; // the registers: thousandths of V, mA and W
    int serial = 0;                // the reading's serial number in its workbook
    QString workbook;              // the workbook's file name, without folder
    qint64 seq = 0;                // per module, from 1, never repeats within a run
    QString run;                   // names the run, so seq restarts can be told apart
    std::optional<ReadingTotals> totals;
    // The values as the window shows them ("12.345V"), in the machine's
    // locale: the journal line and the live table take these.
    std::array<QString, 3> texts;
    // Readings in the module's open workbook once this one is in: 0 when it
    // filled its workbook and the next one starts.
    int bookRows = 0;
    // readingJson() of the fields above, written once when the reading is
    // whole, so that the spool, the event stream and --print jsonl carry
    // the same bytes without writing them again; empty: written when asked.
    QByteArray json;
};

// A count of thousandths as a JSON number with three decimals: 12345 -> 12.345.
QByteArray thousandthsJson(int value);

// s as a JSON string, quoted and escaped.
QByteArray jsonString(const QString &s);

// The time now, local with the offset from UTC it has at this instant,
// fixed: the system's zone is looked at here at most once a second (a zone
// changed meanwhile shows within a second), and what is made of the time
// after (its text, milliseconds, the workbook's stamp) needs no look of its
// own.
QDateTime localNow();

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

// {readingFields}: r.json when it is written.
QByteArray readingJson(const LoggedReading &r);
