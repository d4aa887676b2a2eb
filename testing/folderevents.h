/*
 * Records through inotify what happens to the files of one folder and turns it into short strings.
 * The watch begins in the constructor, so the object must exist before the action under test.
 * take() then empties the queue, and firstIndex() finds positions in the result, so that a test
 * can compare the order of two steps.
 */
#pragma once

// What happens to the files of one folder, in the order the kernel saw it.
#include <QFile>
#include <QStringList>
#include <sys/inotify.h>
#include <unistd.h>

class FolderEvents
{
public:
    explicit FolderEvents(const QString &folder)
    {
        // Non-blocking, so that the read loop in take() ends once the queue is empty.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                              IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    }
    ~FolderEvents()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;
    bool valid() const { return m_fd >= 0; }
    // "create NAME", "written NAME", "renamed NAME", "deleted NAME".
    QStringList take()
    {
        QStringList out;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(m_fd, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                const QString name = e->len ? QFile::decodeName(e->name) : QString();
                if (e->mask & IN_CREATE)
                    out << "create " + name;
                if (e->mask & IN_CLOSE_WRITE)
                    out << "written " + name;
                if (e->mask & IN_MOVED_TO)
                    out << "renamed " + name;
                if (e->mask & IN_DELETE)
                    out << "deleted " + name;
                // Records vary in length, as len counts the name with its padding: a 16-byte
                // header and a len of 16 make a step of 32.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    int m_fd = -1;
};

// Check for -1 before comparing positions, since it sorts ahead of every real index.
inline int firstIndex(const QStringList &events, const QString &prefix, const QString &suffix)
{
    for (int i = 0; i < events.size(); ++i)
        if (events[i].startsWith(prefix) && events[i].endsWith(suffix))
            return i;
    return -1;
}
