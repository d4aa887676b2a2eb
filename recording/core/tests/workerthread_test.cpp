// The one way an object lives on a thread of its own: calls queued in
// order, a blocking call that returns its value, and a stop that drains.
#include "recording/core/workerthread.h"
#include "testing/waituntil.h"

#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace
{
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<QThread *> threads;
    QThread *destroyedOn = nullptr;
    void note(int n)
    {
        const std::lock_guard lock(mutex);
        order.push_back(n);
        threads.push_back(QThread::currentThread());
    }
};

struct Plain {
    explicit Plain(Log *log) : log(log) {}
    ~Plain() { log->destroyedOn = QThread::currentThread(); }
    Log *log;
    int value = 0;
};

class Ticking : public QObject
{
public:
    Ticking() : timer(new QTimer(this))
    {
        connect(timer, &QTimer::timeout, this, [this] {
            firedOn = QThread::currentThread();
            fired = true;
        });
    }
    QTimer *timer;
    std::atomic<bool> fired = false;
    std::atomic<QThread *> firedOn = nullptr;
};
} // namespace

// Many calls, each slow enough to queue up behind the others: they run in
// the order posted, all on the one thread, and the destructor runs every
// one of them and then destroys the worker there.
TEST(WorkerThread, RunsCallsInOrderAndDrainsOnDestruction)
{
    Log log;
    constexpr int Calls = 200;
    {
        WorkerThread<Plain> w(QStringLiteral("test-worker"), std::make_unique<Plain>(&log));
        for (int n = 0; n < Calls; ++n)
            w.post([n](Plain &p) {
                if (n % 50 == 0)
                    QThread::msleep(20);
                p.log->note(n);
            });
    }
    ASSERT_EQ(int(log.order.size()), Calls);
    for (int n = 0; n < Calls; ++n)
        EXPECT_EQ(log.order[n], n);
    ASSERT_NE(log.threads.front(), QThread::currentThread());
    for (QThread *t : log.threads)
        EXPECT_EQ(t, log.threads.front());
    EXPECT_EQ(log.destroyedOn, log.threads.front());
}

// A blocking call comes back after the calls posted before it, with its
// value; a void one waits all the same.
TEST(WorkerThread, ABlockingCallReturnsAfterEarlierCalls)
{
    Log log;
    WorkerThread<Plain> w(QStringLiteral("test-worker"), std::make_unique<Plain>(&log));
    w.post([](Plain &p) {
        QThread::msleep(50);
        p.value = 41;
    });
    EXPECT_EQ(w.call([](Plain &p) { return ++p.value; }), 42);
    QString name;
    w.call([&name](Plain &) { name = QThread::currentThread()->objectName(); });
    EXPECT_EQ(name, QStringLiteral("test-worker"));
    w.stop();
    EXPECT_FALSE(w.isRunning());
    EXPECT_NE(log.destroyedOn, nullptr);
    EXPECT_NE(log.destroyedOn, QThread::currentThread());
}

// A QObject worker is moved to the thread: its timers fire there.
TEST(WorkerThread, AQObjectWorkerKeepsItsTimersOnItsThread)
{
    auto ticking = std::make_unique<Ticking>();
    Ticking *seen = ticking.get();
    WorkerThread<Ticking> w(QStringLiteral("test-ticker"), std::move(ticking));
    w.post([](Ticking &t) { t.timer->start(10); });
    ASSERT_TRUE(waitUntil([&] { return seen->fired.load(); }, 5000));
    EXPECT_EQ(w.call([](Ticking &) { return QThread::currentThread(); }), seen->firedOn.load());
    EXPECT_NE(seen->firedOn.load(), QThread::currentThread());
}
