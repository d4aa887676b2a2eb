#pragma once

#include <QStringList>
#include <QThreadPool>
#include <atomic>

// Puts journals on the disk (fdatasync) on a thread of its own, so that a
// slow disk never holds up the bus. The lines are already written when a
// round starts; this only makes them survive a power cut as well.
class JournalSyncer
{
public:
    JournalSyncer();
    ~JournalSyncer();

    // Starts a round over the files unless the last one is still under
    // way; returns false then.
    bool sync(const QStringList &paths);

private:
    QThreadPool m_pool;
    std::atomic<bool> m_busy{false};
};
