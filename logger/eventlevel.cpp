#include "logger/eventlevel.h"

#include <QRegularExpression>
#include <cstdlib>
#include <sys/stat.h>

namespace
{

struct Rule {
    const char *pattern;
    EventLevel level;
};

// First match wins. Some warnings read like errors further down ("...not to
// the broker until it drains"), so they come first.
const Rule Rules[] = {
    // The lifetime totals: the readings are safe all the same.
    {"^totals: written again", EventLevel::Notice},
    {"^totals:", EventLevel::Warning},
    {"reached its cap", EventLevel::Warning},
    {"cannot save|could not be saved|cannot read the journal|cannot write|are lost if the "
     "program ends|refused the login|TLS with .* failed|but not to the broker$",
     EventLevel::Error},
    {"\\blost\\b|cannot reach|^warning:|keeps closing|had vanished|half-written",
     EventLevel::Warning},
    {"^start:|^stop:|\\bback\\b|^recovered |takes readings again|stay in the spool",
     EventLevel::Notice},
};

} // namespace

// A text that fits several rules takes the earliest: "warning: cannot save" is an Error by the
// second rule, though the third would make it a Warning.
EventLevel eventLevel(const QString &text)
{
    static const auto compiled = [] {
        std::vector<std::pair<QRegularExpression, EventLevel>> out;
        for (const Rule &r : Rules)
            out.emplace_back(QRegularExpression(QString::fromLatin1(r.pattern)), r.level);
        return out;
    }();
    for (const auto &[re, level] : compiled)
        if (re.match(text).hasMatch())
            return level;
    return EventLevel::Info;
}

QByteArray journalPrefix(FILE *file, EventLevel level)
{
    // Set by systemd for the stream it reads, as "device:inode".
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !file)
        return {};
    const QList<QByteArray> parts = QByteArray(stream).split(':');
    struct stat st {
    };
    if (parts.size() != 2 || fstat(fileno(file), &st) != 0)
        return {};
    bool devOk = false, inoOk = false;
    const qulonglong dev = parts[0].toULongLong(&devOk);
    const qulonglong ino = parts[1].toULongLong(&inoOk);
    // A redirected stream still inherits the variable, so both numbers must match the file's own
    // before a prefix is given.
    if (!devOk || !inoOk || dev != qulonglong(st.st_dev) || ino != qulonglong(st.st_ino))
        return {};
    return '<' + QByteArray::number(int(level)) + '>';
}
