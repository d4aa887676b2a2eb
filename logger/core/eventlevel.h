#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>

// How much an event line matters, as a syslog priority: what the journal
// files it under, so that "journalctl -p warning" shows losses and failures
// only. Given where each line is written: a failure to save or to keep a
// journal is an error, a module, the port or the broker lost is a warning,
// start, stop and anything coming back is a notice, the rest (saves,
// rollovers) is information.
enum class EventLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// One event line and its level.
struct EventLine {
    EventLevel level = EventLevel::Info;
    QString text;
};

// "<N>" in front of a line when `file` is a stream into the journal
// (JOURNAL_STREAM names its device and inode), which then takes N as the
// line's priority; empty elsewhere, so a terminal or a file shows no prefix.
QByteArray journalPrefix(FILE *file, EventLevel level);
