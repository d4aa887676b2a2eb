#pragma once

#include <QString>

// The few file-system steps that must be exact about what they never do.

enum class RenameResult { Renamed, Taken, Failed };

// Gives the file `from` the name `to` unless something has that name: never
// replaces a file, even one another program creates at the same moment.
RenameResult renameNoReplace(const QString &from, const QString &to, QString *error);

// Makes the entries of folder (files created, renamed, removed) durable.
bool syncFolder(const QString &folder);
