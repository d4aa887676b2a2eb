/*
 * Holds the Chinese texts a recording shows and joins them with their details. The small functions
 * put a folder on a line of its own below the text, written with the platform's separators. Texts
 * with %1 or %2 are templates: journalLagging() fills its own here, while recoveryMessage() fills
 * those of the start-up box.
 */
#pragma once

#include <QDir>
#include <QString>

// Message texts of the recording, besides the shared ones in appstate.h.
namespace RecordMsg
{
inline const QString SaveFailed = QStringLiteral("记录保存失败！");
inline const QString SavedElsewhere = QStringLiteral("程序文件夹不可写，记录已保存到：");
inline const QString JournalFailed =
    QStringLiteral("无法写入记录日志，程序意外退出时本次记录将无法恢复：");
inline const QString JournalMoved = QStringLiteral("程序文件夹无法写入记录日志，日志已改写到：");
inline const QString JournalReplaced =
    QStringLiteral("记录文件夹已被删除或替换，记录日志已重新写入：");
inline const QString JournalLagging =
    QStringLiteral("磁盘写入缓慢，记录日志已落后 %1 秒以上；读数都已保留，仍在写入：");
inline const QString KeptForRecovery = QStringLiteral("读数已保留，下次启动时将自动恢复。");
inline const QString NotKept = QStringLiteral("记录日志也无法写入，这些读数将无法恢复。");

// Start-up recovery, in one box.
inline const QString Recovered = QStringLiteral("已恢复上次未保存的记录，共 %1 条读数：");
// %1 is the workbook's path, %2 its count of readings. recoveryMessage() fills both in one arg()
// call, so a path that itself holds "%2" stays as it is.
inline const QString RecoveredBook = QStringLiteral("%1（%2 条读数）");
inline const QString RecoveredBookCut = QStringLiteral("%1（%2 条读数，不完整的最后一行已舍弃）");
inline const QString JournalDamaged =
    QStringLiteral("以下记录日志有损坏的行，其余读数已恢复，日志已保留：");
inline const QString JournalUnreadable = QStringLiteral("以下记录日志无法读取，已原样保留：");
inline const QString RecoveryNotSaved =
    QStringLiteral("以下记录暂时无法保存，日志已保留，下次启动时再试：");
// A long list shows its first few names only.
inline const QString FilesIn = QStringLiteral("共 %1 个，位于：%2");
// %1 is what the list leaves out: with 8 entries and 5 shown it reads 3.
inline const QString NotListed = QStringLiteral("…（另有 %1 个）");

inline QString saveFailed(const QString &folder)
{
    return SaveFailed + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString savedElsewhere(const QString &folder)
{
    return SavedElsewhere + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString journalFailed(const QString &folder)
{
    return JournalFailed + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString journalMoved(const QString &folder)
{
    return JournalMoved + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString journalReplaced(const QString &folder)
{
    return JournalReplaced + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString journalLagging(int seconds, const QString &folder)
{
    // The seconds go in before the folder is joined on, so a "%1" in a folder name is not taken
    // for the placeholder.
    return JournalLagging.arg(seconds) + u'\n' + QDir::toNativeSeparators(folder);
}
// The last word at shut-down when a workbook could not be saved.
inline QString unsavedAtExit(const QString &folder, bool journalsKept)
{
    return saveFailed(folder) + u'\n' + (journalsKept ? KeptForRecovery : NotKept);
}
} // namespace RecordMsg
