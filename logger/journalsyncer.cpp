#include "logger/journalsyncer.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>

JournalSyncer::JournalSyncer()
{
    m_pool.setMaxThreadCount(1);
}

JournalSyncer::~JournalSyncer()
{
    m_pool.waitForDone();
}

bool JournalSyncer::sync(const QStringList &paths)
{
    if (m_busy.exchange(true))
        return false;
    m_pool.start([this, paths] {
        for (const QString &path : paths) {
            // Any descriptor of the file flushes what every other one wrote.
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue; // saved and removed meanwhile
            ::fdatasync(fd);
            ::close(fd);
        }
        m_busy = false;
    });
    return true;
}
