#pragma once

#include "recording/bookrows.h"
#include "recording/journalfile.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThread>
#include <deque>

// The journal of the open workbook, written and flushed on a thread of its
// own in the order the rows are given, so a slow disk never holds up the
// caller. The journal goes where the recording rules put it: the program
// folder, or the documents folder when the program folder cannot take it or
// stops taking it. A journal whose file is removed or replaced (with its
// folder, say) is written anew with every row at the next flush. Rows that no
// journal could take are kept and go into the next journal that can be
// written, tried with each row. Each of
// these moves, a journal that cannot be kept at all, and a flush falling
// further behind than a few seconds are told once, through message().
class JournalWriter : public QObject
{
    Q_OBJECT
public:
    // Rows waiting longer than this for their flush are told about.
    static constexpr int LagBoundMs = 3000;

    explicit JournalWriter(QObject *parent = nullptr);
    // Writes and flushes what it was given, then stops; the file stays.
    ~JournalWriter() override;

    // The journal of a new workbook named stamp, for a recording into
    // appPath. One that was not finished is closed and stays on the disk.
    void start(const QString &appPath, const QString &stamp);
    void append(const ReadingRow &row);
    // Hands the journal over, once every row given so far is on the disk.
    JournalHandover finish();

    // These wait until the writer has written everything given so far; this
    // one also flushes it.
    void waitIdle();
    // The open journal's file; empty without one.
    QString path();
    // There is a journal, and it holds every row given.
    bool kept();

signals:
    void message(const QString &text);

private:
    class Worker;
    void flushed(quint64 upTo);
    void tell(const QString &text);

    QThread m_thread;
    Worker *m_worker;
    quint64 m_given = 0;
    // When each row not yet flushed was given, oldest first.
    std::deque<std::pair<quint64, qint64>> m_waiting;
    QElapsedTimer m_clock;
    QString m_folder;
    bool m_toldLag = false;
};
