#pragma once

#include "spreadsheet.h"

#include <QString>

// Encoding and writing depend on the workbook alone (no window, no recorder),
// so they can run wherever the finished workbook is handed.

// Encodes worksheet 1 of book as an .xlsx file at path, replacing it.
SaveResult writeXlsx(const Workbook &book, const QString &path);

// Writes book to a temporary file beside the target and renames it into place
// once complete, as FileName + ".xlsx", or FileName + " (n).xlsx" for the
// first n from 2 on whose file does not exist. Never replaces a file.
SaveResult saveWorkbookFile(const Workbook &book, const QString &FileName);
