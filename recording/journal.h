#pragma once

#include "bookrows.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// The journal of an open workbook: every reading is appended to it as it is
// recorded, so that a workbook lost with the process can be rebuilt at the
// next start. UTF-8 text, one line per entry:
//
//   quorvel-journal <TAB> 1 <TAB> stamp <TAB> CRC
//   serial <TAB> yyyy-MM-ddThh:mm:ss <TAB> decimal point <TAB> text <TAB> text <TAB> text <TAB> CRC
//
// and, when its workbook is being saved, the two steps of that save:
//
//   commit <TAB> workbook path <TAB> device <TAB> inode <TAB> size <TAB> CRC
//   done <TAB> CRC
//
// A commit line comes before the finished workbook gets its name: the
// workbook under that name is complete when it is still the file described
// (device, inode, size). A done line says the workbook is saved and the
// journal only waits to be removed.
//
// CRC is the CRC-32 of the line's bytes before its last tab, as 8 uppercase
// hex digits, so a line cut short or damaged is told from a good one. In the
// fields a backslash is written "\\", and control characters and unpaired
// surrogates "\uXXXX", so no text can break a line or a field.

// CRC-32 (IEEE 802.3, as zlib computes it).
quint32 crc32(QByteArrayView bytes);

QByteArray journalHeader(const QString &stamp);
QByteArray journalLine(const ReadingRow &row);

struct JournalCommit {
    QString workbook; // the name the finished workbook was about to get
    quint64 device = 0, inode = 0;
    qint64 size = -1;
    friend bool operator==(const JournalCommit &, const JournalCommit &) = default;
};

QByteArray journalCommitLine(const JournalCommit &commit);
QByteArray journalDoneLine();

struct JournalContents {
    bool ok = false; // the header was read, so the stamp is known
    QString stamp;
    std::vector<ReadingRow> rows;        // every line that checks out, in file order
    bool droppedTail = false;            // the last line was cut short or damaged and is left out
    int damagedLines = 0;                // earlier lines that did not check out, left out
    QString error;                       // why the journal could not be read at all
    std::optional<JournalCommit> commit; // the last commit line
    bool done = false;                   // its workbook is saved
};

// Never throws and takes time in proportion to the input. A serial number
// must be above the one before it, so no row can overwrite another.
JournalContents parseJournal(const QByteArray &bytes);

// ".<stamp>.journal", or ".<stamp> (n).journal" for n from 2 on.
QString journalFileName(const QString &stamp, int n = 1);
// A name journalFileName() could give: hidden and ending in ".journal".
bool isJournalFileName(const QString &name);
