#pragma once

#include "logger/core/eventlevel.h"
#include "recording/core/journalwriter.h"
#include "recording/core/recovery.h"
#include "recording/core/savequeue.h"

#include <QList>
#include <QString>

// What the logger says about its workbooks and journals, one line each.

// The journals of a bus share one flush about once a second, and each reading
// is written into its journal as it is recorded: it survives the end of the
// program from then on, and a power cut once that flush is done.
inline constexpr JournalPolicy BusJournalPolicy{1000};

EventLine saveOutcomeText(const SaveOutcome &outcome);
// address 0: the journal of no open workbook (one being saved).
EventLine journalEventText(const JournalEvent &e, int address);
QList<EventLine> recoveryLines(const RecoveryReport &report);
