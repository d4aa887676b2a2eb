#pragma once

#include "recording/core/diskfiles.h"
#include "recording/core/sheetmodel.h"

#include <QString>
#include <functional>

// Encoding and writing depend on the sheet model alone (no window, no
// recorder), so they can run wherever the finished sheet is handed.

struct SaveResult {
    bool ok = false;
    QString path;  // the file written, with its extension
    QString error; // why not, when !ok
};

// The first sheet's name, which the charts' references use.
inline constexpr char DataSheetName[] = "Sheet1";
// The sheet that holds the charts, after the first.
inline constexpr char ChartSheetName[] = "图表";

// Encodes sheet as an .xlsx file at path, replacing it: the cells on the
// first sheet and, when it has rows below the header, its charts on a
// second one. The encoder's scratch files go into scratchFolder, or beside
// path when it is empty.
SaveResult writeXlsx(const RowSource &sheet, const QString &path,
                     const QString &scratchFolder = QString());

// Called with the name the finished file is about to get and the file's
// identity, just before the rename, so that a journal can say where its
// workbook is going to stand.
using BeforeNaming = std::function<void(const QString &path, const FileIdentity &file)>;

// Writes sheet to a temporary file beside the target and renames it into
// place once complete and on the disk, as FileName + ".xlsx", or FileName +
// " (n).xlsx" for the first n from 2 on whose file does not exist. Never
// replaces a file.
SaveResult saveWorkbookFile(const RowSource &sheet, const QString &FileName,
                            const BeforeNaming &beforeNaming = {});
