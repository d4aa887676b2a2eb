#pragma once

#include "recording/core/spreadsheet.h"

#include <QDateTime>
#include <QString>
#include <array>

// The rows a full recording holds, made the way the recorder writes them, so
// the save is measured on the cells it really gets.

inline constexpr int FullBookReadings = 65533;

// The first reading's time; reading i comes i seconds later.
QDateTime firstReadingTime();

// The label texts of reading i (counted from 0): they wander a little so the
// cells are not all the same.
std::array<QString, 3> readingTexts(int i);

// Row serial + 1, through the cell calls AppendRow makes.
void writeReading(Worksheet &sheet, int serial, const QDateTime &time,
                  const std::array<QString, 3> &texts);

// Header plus `readings` rows, as AppendRow leaves them, and the charts
// that the header row brings.
void fillBook(Worksheet &sheet, int readings);
