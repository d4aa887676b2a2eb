#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// Texts and names of the recording, kept free of widgets so that each rule
// can be checked on its own.

// A workbook holds the header in row 1 and readings in rows 2 to LastRow;
// writing LastRow starts the next workbook.
inline constexpr int LastRow = 65534;

// How a date-time cell displays, so it reads like rowTimeText().
inline constexpr char DateTimeDisplayFormat[] = "yyyy-mm-dd  hh:mm:ss";

// File name stamp of a workbook: 2024-03-05_14时07分09秒.
QString bookStamp(const QDateTime &t);

// The workbook of one module of a bus: the stamp, then the module's address,
// as in 2024-03-05_14时07分09秒_地址3.
inline const QString ModuleSuffix = QStringLiteral("_地址");
QString moduleBookName(const QString &stamp, int address);

// Date and time of a reading as one text: 2024-03-05  14:07:09.
QString rowTimeText(const QDateTime &t);

// A value label's text read as a number followed by a unit ("12.345V").
struct Quantity {
    double value = 0;
    int decimals = 0;
    QString unit;
    friend bool operator==(const Quantity &, const Quantity &) = default;
};

// Only texts that the number format of quantityFormat() gives back exactly
// are read; anything else stays text. decimalPoint is the one the label was
// formatted with (the locale's); a spreadsheet shows the number with the
// decimal sign of its own locale.
std::optional<Quantity> parseQuantity(const QString &text, QChar decimalPoint = u'.');

// Number format that shows a quantity as its label did: 0.000"V".
QString quantityFormat(int decimals, const QString &unit);

// folder/bookName.xlsx for n == 1, folder/bookName (n).xlsx above.
QString numberedPath(const QString &folder, const QString &bookName, int n);

// True when a file of a recording can be written in folder right now: one with
// a name as long, and with data on the disk (permissions alone do not tell:
// root passes them, a read-only mount, a full disk, a missing folder or a
// path too long does not).
bool folderWritable(const QString &folder);

struct FolderChoice {
    QString folder;        // where to save; the failing folder when !usable
    bool fallback = false; // folder is not appPath
    bool usable = false;
};

// appPath when a file can be created there, else the user's documents folder
// (created if needed).
FolderChoice chooseFolder(const QString &appPath);

// Where a recording's files go.
struct RecordingPlace {
    QString folder;
    // The window's rule: the documents folder takes over when folder cannot
    // take a file. Without it (the logger, whose folder is given), folder is
    // made again when it has gone, and is the only one.
    bool documentsFallback = true;
};
FolderChoice choosePlace(const RecordingPlace &place);
