#pragma once

#include "recording/core/bookrows.h"
#include "recording/core/recordformat.h"

#include <QByteArray>
#include <QString>
#include <functional>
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

// How much of a file is read as a journal. The recorder writes lines of
// about 80 bytes, one workbook's rows to a journal, so whatever lies beyond
// is not of its making: it is left unread, and memory and time stay near one
// workbook's worth however large the file.
struct JournalBounds {
    qsizetype lineBytes = 4096; // the longest line, its newline not counted
    int lines = LastRow + 64;   // the header, a full workbook's rows, and room
    // No more is ever read; a longer line is skipped, but only up to here.
    qint64 bytes() const { return qint64(lines) * (lineBytes + 1); }
};

struct JournalContents {
    bool ok = false; // the header was read, so the stamp is known
    QString stamp;
    std::vector<ReadingRow> rows; // every line that checks out, in file order
    int rowCount = 0;             // how many; the same as rows.size() unless they went elsewhere
    bool droppedTail = false;     // the last line was cut short or damaged and is left out
    int damagedLines = 0;         // other lines that did not check out, left out
    bool pastBounds = false;      // the file goes on beyond the bounds; the rest is unread
    QString error;                // why the journal could not be read at all
    std::optional<JournalCommit> commit; // the last commit line
    bool done = false;                   // its workbook is saved
};

// Reads a journal as a stream of bytes, a line at a time: it never holds
// more than one line of the file. Never throws, and takes time in proportion
// to the bytes it takes. A serial number must be above the one before it,
// so no row can overwrite another.
class JournalReader
{
public:
    // Each row that checks out goes to sink as soon as it is read, in file
    // order; without a sink the rows are collected in the result.
    using RowSink = std::function<void(ReadingRow &&)>;
    explicit JournalReader(RowSink sink = {}, JournalBounds bounds = {});

    // The next bytes of the file. False once the reader wants no more: the
    // header is wrong, or the bounds are reached.
    bool feed(QByteArrayView bytes);
    // The end of the file has come (or no more was wanted).
    JournalContents finish();

private:
    void takeLine(QByteArrayView line, bool tooLong);
    void stop(bool pastBounds);

    RowSink m_sink;
    JournalBounds m_bounds;
    JournalContents m_result;
    QByteArray m_line;         // the line being read
    bool m_tooLong = false;    // it is past the bound and being skipped
    bool m_lastFailed = false; // the last complete line did not check out
    bool m_stopped = false;
    bool m_any = false; // a byte was seen
    int m_lines = 0;    // complete lines so far
    qint64 m_taken = 0;
    int m_lastSerial = 0;
};

// The whole of bytes through a JournalReader.
JournalContents parseJournal(const QByteArray &bytes, const JournalBounds &bounds = {});

// ".<stamp>.journal", or ".<stamp> (n).journal" for n from 2 on.
QString journalFileName(const QString &stamp, int n = 1);

// The name rule of a workbook that must have its name before it is saved:
// base, or the first "base (n)" from 2 on, that is not `taken` and has
// neither a workbook nor a journal in folder. (A workbook named at its
// save takes the first free one of the same numbering then; see
// numberedPath().)
QString freeBookName(const QString &folder, const QString &base, const QString &taken = {});
// A name journalFileName() could give: hidden and ending in ".journal".
bool isJournalFileName(const QString &name);
