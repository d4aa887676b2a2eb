#include "app/core/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cmath>
#include <cstdio>
#ifndef Q_OS_WIN
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
// Two honest lines are a few bytes; anything beyond this is not a settings file.
constexpr qint64 MaxBytesRead = 4096;

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

PortSettingsFile missingFile()
{
    PortSettingsFile missing;
    missing.baudLine = DefaultBaud;
    return missing;
}

// Where a write of `path` lands: the path itself, or the end of its chain of
// links, when that is a regular file or a free name in a folder that is
// there. Otherwise empty, with *why set.
#ifdef Q_OS_WIN
QString writableTarget(const QString &path, const char **why)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        if (QFileInfo(info.absolutePath()).isDir())
            return info.absoluteFilePath();
        *why = "has no folder";
        return {};
    }
    if (!info.isFile()) {
        *why = "is not a regular file";
        return {};
    }
    const QString real = info.canonicalFilePath();
    if (real.isEmpty())
        *why = "cannot be resolved";
    return real;
}
#else
QString writableTarget(const QString &path, const char **why)
{
    QByteArray at = QFile::encodeName(path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {
        };
        if (::lstat(at.constData(), &st) != 0) {
            const int error = errno;
            const qsizetype slash = at.lastIndexOf('/');
            const QByteArray folder = slash < 0 ? QByteArray(".") : at.left(qMax(slash, 1));
            char real[PATH_MAX];
            if (error == ENOENT && ::realpath(folder.constData(), real)) {
                struct stat f {
                };
                if (::stat(real, &f) == 0 && S_ISDIR(f.st_mode))
                    return QFile::decodeName(real) + u'/' + QFile::decodeName(at.mid(slash + 1));
            }
            *why = hops > 0 ? "leads into a folder that is not there" : "has no folder";
            return {};
        }
        if (S_ISREG(st.st_mode)) {
            char real[PATH_MAX];
            if (::realpath(at.constData(), real))
                return QFile::decodeName(real);
            *why = "cannot be resolved";
            return {};
        }
        if (!S_ISLNK(st.st_mode)) {
            *why = hops > 0 ? "leads to something that is not a regular file"
                            : "is not a regular file";
            return {};
        }
        QByteArray link(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(at.constData(), link.data(), size_t(link.size()));
        if (n <= 0 || n >= link.size()) {
            *why = "is a link that cannot be read";
            return {};
        }
        link.truncate(n);
        // A relative target counts from the link's own folder.
        const qsizetype slash = at.lastIndexOf('/');
        at = link.startsWith('/') || slash < 0 ? link : at.left(slash + 1) + link;
    }
    *why = "is a chain of links without end";
    return {};
}
#endif
} // namespace

PortSettingsFile parsePortSettings(const QByteArray &content)
{
    PortSettingsFile result;
    result.existed = true;
    result.baudLine = DefaultBaud;

    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < content.size() && lines.size() < 2) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        QByteArray line = content.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    if (lines.size() > 0)
        result.portLine = QString::fromLocal8Bit(lines[0]);
    if (lines.size() > 1)
        result.baudLine = QString::fromLocal8Bit(lines[1]);
    return result;
}

#ifdef Q_OS_WIN
PortSettingsFile readPortSettings(const QString &path)
{
    // Windows has no FIFOs in the file system, and a device name is never a
    // regular file: what is not a file is not opened.
    if (!QFileInfo(path).isFile())
        return missingFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return missingFile();
    return parsePortSettings(file.read(MaxBytesRead));
}
#else
PortSettingsFile readPortSettings(const QString &path)
{
    // A device, a FIFO or a folder is no settings file. Such a thing is not
    // even opened: opening a FIFO waits for a writer that never comes, and
    // opening a serial device can change its lines.
    const QByteArray name = QFile::encodeName(path);
    struct stat st {
    };
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return missingFile();
    // Non-blocking in case it has turned into a FIFO since.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return missingFile();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return missingFile();
    }
    QByteArray content(MaxBytesRead, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    content.truncate(got);
    return parsePortSettings(content);
}
#endif

double leadingNumber(const QString &text)
{
    // Collect sign, digits, one decimal point and an exponent, skipping blanks.
    QString digits;
    bool seenDigit = false, seenPoint = false, seenExp = false, expDigit = false;
    for (QChar c : text) {
        if (isBlank(c))
            continue;
        if (c.isDigit() && c.unicode() < 128) {
            digits += c;
            (seenExp ? expDigit : seenDigit) = true;
        } else if ((c == u'+' || c == u'-') &&
                   (digits.isEmpty() || (seenExp && digits.back().toUpper() == u'E'))) {
            digits += c;
        } else if (c == u'.' && !seenPoint && !seenExp) {
            digits += c;
            seenPoint = true;
        } else if ((c == u'e' || c == u'E' || c == u'd' || c == u'D') && seenDigit && !seenExp) {
            digits += u'E';
            seenExp = true;
        } else {
            break;
        }
    }
    if (!seenDigit)
        return 0.0;
    if (seenExp && !expDigit) {
        // A dangling exponent marker does not continue the number.
        while (!digits.isEmpty() && !digits.back().isDigit())
            digits.chop(1);
    }
    bool ok = false;
    const double value = digits.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

std::optional<int16_t> portIndexFromLine(const QString &line)
{
    const double p = std::nearbyint(leadingNumber(line) - 1.0); // rounds half to even
    if (!(p >= -32768.0 && p <= 32767.0))
        return std::nullopt;
    if (p < 0 || p > 8)
        return std::nullopt;
    return static_cast<int16_t>(p);
}

QByteArray formatPortSettings(int portNumber, const QString &baud)
{
    return QByteArray::number(portNumber) + "\r\n" + baud.toLocal8Bit() + "\r\n";
}

bool writePortSettings(const QString &path, int portNumber, const QString &baud)
{
    // The tool often runs as root: a com.txt that leads to a device node, a
    // FIFO or a folder must never be replaced or written into.
    const char *why = "";
    const QString target = writableTarget(path, &why);
    if (target.isEmpty()) {
        std::fprintf(stderr, "quorvel: %s %s; the port settings are not saved\n",
                     QFile::encodeName(QDir::toNativeSeparators(path)).constData(), why);
        return false;
    }
    // Replaced in the target's own folder, so a link stays a link.
    QSaveFile file(target);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray content = formatPortSettings(portNumber, baud);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
