#include "recording/core/workerthread.h"

ThreadOwner::ThreadOwner(const QString &name) : m_context(new QObject)
{
    m_thread.setObjectName(name);
    m_context->moveToThread(&m_thread);
    // Deleted on the thread as it ends, after the last call.
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

ThreadOwner::~ThreadOwner()
{
    stop();
}
