#pragma once

// A journal written by the recorder's writer from fixed rows: the same bytes
// whichever build writes it, so a file kept from an earlier build shows that
// the format has not moved.

#include "recording/core/journal.h"
#include "recording/core/journalfile.h"
#include "recording/core/journalwriter.h"
#include "recording/core/sheetmodel.h"

#include <QDateTime>
#include <array>
#include <vector>

inline const QString SampleStamp = QStringLiteral("2024-03-05_14时07分09秒");

// Texts of every kind a line must carry: a decimal comma, a backslash, a tab,
// a control character and text beyond ASCII.
inline std::vector<ReadingRow> sampleRows()
{
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));
    const std::array<std::array<QString, 3>, 4> texts = {{
        {QStringLiteral("12.345V"), QStringLiteral("0.123mA"), QStringLiteral("1.234W")},
        {QStringLiteral("-0.001V"), QStringLiteral("999.9mA"), QStringLiteral("0W")},
        {QStringLiteral("电压\\过高"), QStringLiteral("\t"), QStringLiteral("é\a")},
        {QStringLiteral("12,345V"), QStringLiteral("0,123mA"), QStringLiteral("1,234W")},
    }};
    std::vector<ReadingRow> rows;
    for (int i = 0; i < int(texts.size()); ++i)
        rows.push_back({i + 1, localStamp(t0.addSecs(i)), texts[size_t(i)], i == 3 ? u',' : u'.'});
    return rows;
}

inline JournalCommit sampleCommit()
{
    return {QStringLiteral("/records/2024-03-05_14时07分09秒.xlsx"), 2049, 131, 20480};
}

// Writes the rows through a JournalWriter into folder and marks the save's
// first step; the journal's path, or empty.
inline QString writeSampleJournal(const QString &folder)
{
    JournalWriter writer;
    const int book = writer.open(RecordingPlace{folder, false}, SampleStamp);
    for (const ReadingRow &r : sampleRows())
        writer.append(book, r);
    const std::shared_ptr<JournalFile> journal = writer.finish(book).take();
    if (!journal || !journal->markCommit(sampleCommit()))
        return {};
    return journal->path();
}
