#include "logger/signalpipe.h"

#include <QMetaObject>
#include <windows.h>

// Ctrl+C, Ctrl+Break and a closed console window stop the logger as SIGINT
// and SIGTERM do elsewhere. Windows calls the handler on a thread of its
// own and ends the process when a close, logoff or shutdown handler
// returns: that one waits until the logger has stopped and saved.

namespace
{
SignalPipe *g_pipe = nullptr;
HANDLE g_stopped = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    if (!g_pipe)
        return FALSE;
    QMetaObject::invokeMethod(g_pipe, &SignalPipe::stop, Qt::QueuedConnection);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT)
        return TRUE;
    // The system gives a closing console a few seconds, and kills the
    // process after them whatever this does.
    ::WaitForSingleObject(g_stopped, INFINITE);
    return TRUE;
}
} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent)
{
    g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_pipe = this;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalPipe::~SignalPipe()
{
    // By now the logger has finished: every workbook is saved.
    g_pipe = nullptr;
    if (g_stopped)
        ::SetEvent(g_stopped);
}

void SignalPipe::drain() {}
