#pragma once

#include <QDir>
#include <QString>

// Message texts of the recording, besides the shared ones in appstate.h.
namespace RecordMsg
{
inline const QString SaveFailed = QStringLiteral("记录保存失败！");
inline const QString SavedElsewhere = QStringLiteral("程序文件夹不可写，记录已保存到：");

inline QString saveFailed(const QString &folder)
{
    return SaveFailed + u'\n' + QDir::toNativeSeparators(folder);
}
inline QString savedElsewhere(const QString &folder)
{
    return SavedElsewhere + u'\n' + QDir::toNativeSeparators(folder);
}
} // namespace RecordMsg
