#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <memory>
#include <type_traits>
#include <utility>

// A thread, started at once, that runs queued calls one at a time in the
// order they were posted, and stops in order: stop() (or the destructor)
// lets every call posted before it run, runs its last call, and waits for
// the thread to end.
class ThreadOwner
{
public:
    explicit ThreadOwner(const QString &name);
    ~ThreadOwner();
    ThreadOwner(const ThreadOwner &) = delete;
    ThreadOwner &operator=(const ThreadOwner &) = delete;

    template <class F> void post(F &&fn)
    {
        QMetaObject::invokeMethod(m_context, std::forward<F>(fn), Qt::QueuedConnection);
    }
    // Runs fn there after every call posted before and waits for it. Never
    // from the thread itself.
    template <class F> auto call(F &&fn) -> std::invoke_result_t<F &>
    {
        using R = std::invoke_result_t<F &>;
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(m_context, std::forward<F>(fn), Qt::BlockingQueuedConnection);
        } else {
            R out{};
            QMetaObject::invokeMethod(
                m_context, [&fn, &out] { out = fn(); }, Qt::BlockingQueuedConnection);
            return out;
        }
    }
    // With last (may be empty) as the thread's final call; once only.
    template <class F> void stop(F &&last)
    {
        if (!m_thread.isRunning())
            return;
        post([last = std::forward<F>(last)]() mutable {
            last();
            QThread::currentThread()->quit();
        });
        m_thread.wait();
    }
    void stop()
    {
        stop([] {});
    }

    QThread *thread() { return &m_thread; }
    bool isCurrent() const { return QThread::currentThread() == &m_thread; }

private:
    QThread m_thread;
    QObject *m_context; // lives on the thread; the receiver of every call
};

// An object of type T that lives on a thread of its own: made by its
// owner, handed over here, reached only through post() and call(), and
// destroyed on its thread when this is, after every call posted before.
// A QObject is moved to the thread, so its timers and notifiers run there.
template <class T> class WorkerThread
{
public:
    WorkerThread(const QString &name, std::unique_ptr<T> worker)
        : m_owner(name), m_worker(worker.release())
    {
        if constexpr (std::is_base_of_v<QObject, T>)
            m_worker->moveToThread(m_owner.thread());
    }
    ~WorkerThread() { stop(); }
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // fn(T &) on the worker's thread, after every call posted before.
    template <class F> void post(F &&fn)
    {
        m_owner.post([w = m_worker, fn = std::forward<F>(fn)]() mutable { fn(*w); });
    }
    // The same, waited for; its value comes back. Only where the caller
    // may wait for everything posted before.
    template <class F> auto call(F &&fn) -> std::invoke_result_t<F &, T &>
    {
        return m_owner.call([w = m_worker, &fn] { return fn(*w); });
    }
    // Runs what was posted, destroys the worker there and ends the thread.
    // Nothing may be posted after.
    void stop()
    {
        if (T *w = std::exchange(m_worker, nullptr))
            m_owner.stop([w] { delete w; });
    }
    bool isRunning() const { return m_worker != nullptr; }

private:
    ThreadOwner m_owner;
    T *m_worker;
};
