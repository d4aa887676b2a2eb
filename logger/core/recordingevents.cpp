/*
 * Puts what the recording back end reports into lines for the log, each a level and a text: how a
 * save ended, what became of a journal, what a recovery brought back. The functions keep no state
 * and open no file; they work only from the report they are given. The level follows the readings:
 * Error where something could not be read or written, Warning where lines were lost or a journal
 * vanished or lags, Info or Notice otherwise.
 */
#include "logger/core/recordingevents.h"

#include <QDir>

namespace
{
QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}
} // namespace

// The tag is printed as the module number: ModuleRecording::save() sets it to the address in its
// request.
EventLine saveOutcomeText(const SaveOutcome &o)
{
    if (o.saved)
        return {EventLevel::Info, QStringLiteral("module %1: saved %2 (%3 readings)")
                                      .arg(o.tag)
                                      .arg(native(o.path))
                                      .arg(o.readings)};
    // The three strings go in with one call, so a percent sign in a name or folder is not taken
    // for a place marker.
    return {EventLevel::Error,
            QStringLiteral("module %1: cannot save %2 into %3: %4; kept with its journal for "
                           "another try")
                .arg(o.tag)
                .arg(o.bookName, native(o.folder), o.error)};
}

EventLine journalEventText(const JournalEvent &e, int address)
{
    const QString who = address > 0 ? QStringLiteral("module %1").arg(address)
                                    : QStringLiteral("a workbook being saved");
    switch (e.kind) {
    // The reason is optional: without one, %3 becomes empty and no stray colon follows the folder.
    case JournalEvent::Kind::Failed:
        return {EventLevel::Error,
                QStringLiteral("%1: cannot write the journal in %2%3; the readings are kept and "
                               "go into a journal as soon as the folder takes one again, but are "
                               "lost if the program ends before that or the save")
                    .arg(who, native(e.folder),
                         e.error.isEmpty() ? QString() : QStringLiteral(": ") + e.error)};
    case JournalEvent::Kind::Resumed:
        return {EventLevel::Notice,
                QStringLiteral("%1: the journal takes readings again, every one kept meanwhile: %2")
                    .arg(who, native(e.path))};
    case JournalEvent::Kind::Replaced:
        return {EventLevel::Warning,
                QStringLiteral("%1: the journal had vanished and is written again: %2")
                    .arg(who, native(e.path))};
    case JournalEvent::Kind::Moved:
        return {EventLevel::Info,
                QStringLiteral("%1: the journal moved to %2").arg(who, native(e.folder))};
    // Names no module, since the journals of a bus share one flush. The bound is in milliseconds
    // and the division drops any part of a second.
    case JournalEvent::Kind::Lagging:
        return {EventLevel::Warning,
                QStringLiteral("warning: the journals are more than %1 s behind on the disk in "
                               "%2; every reading is kept and still being written")
                    .arg(JournalWriter::LagBoundMs / 1000)
                    .arg(native(e.folder))};
    }
    return {};
}

// Each workbook's lines stay together, then come the unreadable journals and those not saved. An
// empty report gives an empty list.
QList<EventLine> recoveryLines(const RecoveryReport &report)
{
    QList<EventLine> lines;
    for (const RecoveredBook &b : report.books) {
        // A last line left out is a loss, however small.
        lines.push_back(
            {b.droppedTail ? EventLevel::Warning : EventLevel::Notice,
             QStringLiteral("recovered %1 (%2 readings%3)")
                 .arg(native(b.workbook))
                 .arg(b.readings)
                 .arg(b.droppedTail ? QStringLiteral(", a half-written last line left out")
                                    : QString())});
        // Independent of the dropped tail: one workbook can bring both a Warning for its last line
        // and this one.
        if (!b.damagedKept.isEmpty())
            lines.push_back(
                {EventLevel::Warning,
                 QStringLiteral("the journal %1 had damaged lines, lost from %2; the journal "
                                "is kept as %3")
                     .arg(native(b.journal), native(b.workbook), native(b.damagedKept))});
    }
    for (const QString &j : report.unreadable)
        lines.push_back(
            {EventLevel::Error,
             QStringLiteral("cannot read the journal %1; left as it is").arg(native(j))});
    for (const QString &j : report.notSaved)
        lines.push_back(
            {EventLevel::Error,
             QStringLiteral("cannot save the workbook of the journal %1; kept for the next start")
                 .arg(native(j))});
    return lines;
}
