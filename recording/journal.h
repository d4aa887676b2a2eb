#pragma once

#include "bookrows.h"

#include <QByteArray>
#include <QString>
#include <vector>

// The journal of an open workbook: every reading is appended to it as it is
// recorded, so that a workbook lost with the process can be rebuilt at the
// next start. UTF-8 text, one line per entry:
//
//   quorvel-journal <TAB> 1 <TAB> stamp <TAB> CRC
//   serial <TAB> yyyy-MM-ddThh:mm:ss <TAB> decimal point <TAB> text <TAB> text <TAB> text <TAB> CRC
//
// CRC is the CRC-32 of the line's bytes before its last tab, as 8 uppercase
// hex digits, so a line cut short or damaged is told from a good one. In the
// fields a backslash is written "\\", and control characters and unpaired
// surrogates "\uXXXX", so no text can break a line or a field.

// CRC-32 (IEEE 802.3, as zlib computes it).
quint32 crc32(QByteArrayView bytes);

QByteArray journalHeader(const QString &stamp);
QByteArray journalLine(const ReadingRow &row);

struct JournalContents {
    bool ok = false; // the header was read, so the stamp is known
    QString stamp;
    std::vector<ReadingRow> rows; // every line that checks out, in file order
    bool droppedTail = false;     // the last line was cut short or damaged and is left out
    int damagedLines = 0;         // earlier lines that did not check out, left out
    QString error;                // why the journal could not be read at all
};

// Never throws and takes time in proportion to the input. A serial number
// must be above the one before it, so no row can overwrite another.
JournalContents parseJournal(const QByteArray &bytes);

// ".<stamp>.journal", or ".<stamp> (n).journal" for n from 2 on.
QString journalFileName(const QString &stamp, int n = 1);
// A name journalFileName() could give: hidden and ending in ".journal".
bool isJournalFileName(const QString &name);
