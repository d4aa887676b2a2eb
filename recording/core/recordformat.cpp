#include "recording/core/recordformat.h"
#include "recording/core/diskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

QString bookStamp(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd_hh时mm分ss秒"));
}

QString moduleBookName(const QString &stamp, int address)
{
    return stamp + ModuleSuffix + QString::number(address);
}

QString rowTimeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss"));
}

std::optional<Quantity> parseQuantity(const QString &text, QChar decimalPoint)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && text[i] == u'-')
        ++i;
    const qsizetype intStart = i;
    while (i < n && text[i].isDigit() && text[i].unicode() < 128)
        ++i;
    if (i == intStart)
        return std::nullopt;
    int decimals = 0;
    if (i < n && text[i] == decimalPoint) {
        const qsizetype fracStart = ++i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 128)
            ++i;
        decimals = int(i - fracStart);
        if (decimals == 0)
            return std::nullopt;
    }
    QString number = text.left(i);
    number.replace(decimalPoint, u'.');
    const QString unit = text.mid(i);
    // A quote would end the literal in the number format. Digits and
    // separators in the unit mean the number was not read whole ("12,345V"
    // is not 12 with the unit ",345V").
    for (const QChar c : unit)
        if (c == u'"' || c == u',' || c == u'.' || c.isDigit() ||
            c.category() == QChar::Other_Control)
            return std::nullopt;
    // The spreadsheet keeps 15 significant digits.
    if (number.size() - (number.startsWith(u'-') ? 1 : 0) - (decimals ? 1 : 0) > 15)
        return std::nullopt;
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok || (value == 0 && number.startsWith(u'-')))
        return std::nullopt;
    // Leading zeros and the like would not come back from the format.
    if (QString::number(value, 'f', decimals) != number)
        return std::nullopt;
    return Quantity{value, decimals, unit};
}

QString quantityFormat(int decimals, const QString &unit)
{
    QString f = QStringLiteral("0");
    if (decimals > 0)
        f += u'.' + QString(decimals, u'0');
    if (!unit.isEmpty())
        f += u'"' + unit + u'"';
    return f;
}

QString numberedPath(const QString &folder, const QString &bookName, int n)
{
    QString name = bookName;
    if (n > 1)
        name += QStringLiteral(" (%1)").arg(n);
    return folder + u'/' + name + QStringLiteral(".xlsx");
}

bool folderWritable(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    // A name at least as long as the longest one a recording gives a file
    // (".<stamp> (n).journal", the hidden part of a workbook being written),
    // and data put on the disk: an empty file still fits in a full folder or
    // over a quota, and a short name in a folder whose path is near the limit.
    // Named for real: a temporary file without a name (O_TMPFILE) would not
    // find out whether the name fits.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QFile probe(QDir(folder).filePath(
            QStringLiteral(".quorvel-probe-%1-%2")
                .arg(QString(32, u'x'))
                .arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'))));
        if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (probe.exists())
                continue;
            return false;
        }
        const QByteArray block(1024, '\0');
        const bool ok =
            probe.write(block) == block.size() && probe.flush() && syncData(int(probe.handle()));
        probe.close();
        probe.remove();
        return ok;
    }
    return false;
}

FolderChoice chooseFolder(const QString &appPath)
{
    if (folderWritable(appPath))
        return {appPath, false, true};
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        return {appPath, false, false};
    QDir().mkpath(docs);
    return {docs, true, folderWritable(docs)};
}

FolderChoice choosePlace(const RecordingPlace &place)
{
    if (place.documentsFallback)
        return chooseFolder(place.folder);
    QDir().mkpath(place.folder);
    return {place.folder, false, folderWritable(place.folder)};
}
