#pragma once

#include "recording/journalwriter.h"
#include "recording/recovery.h"
#include "recording/savequeue.h"

#include <QString>
#include <QStringList>

// What the logger says about its workbooks and journals, one line each.

// The journals of a bus share one flush about once a second: a reading
// survives the end of the program as soon as it is recorded, and a power
// cut once that flush is done.
inline constexpr int JournalSyncSpacingMs = 1000;

QString saveOutcomeText(const SaveOutcome &outcome);
// address 0: the journal of no open workbook (one being saved).
QString journalEventText(const JournalEvent &e, int address);
QStringList recoveryLines(const RecoveryReport &report);
