#include "serial/line/win32serialline.h"

#include <QMetaObject>
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <windows.h>

namespace
{

// What is taken from the driver at a time.
constexpr DWORD ReadChunk = 4096;
// How long the wait for a first byte lasts before it is asked again: it
// bounds nothing the user sees, only how often an idle line wakes its
// thread, and how long a close waits where a cancel is not honoured.
constexpr DWORD IdleReadMs = 1000;

QString systemText(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString words = n && text ? QString::fromWCharArray(text, int(n)).trimmed() : QString();
    if (text)
        ::LocalFree(text);
    if (words.endsWith(u'.'))
        words.chop(1);
    return words.isEmpty() ? QStringLiteral("system error %1").arg(error) : words;
}

// What the system's answer to opening a port means to the user. A port
// is the one program's while it is open: Windows refuses a second opener
// with "access denied" (Wine with a sharing violation).
SerialLine::Outcome openError(const QString &device, DWORD error)
{
    using Failure = SerialLine::Failure;
    const QString why = device + QStringLiteral(": ") + systemText(error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
    case ERROR_INVALID_NAME:
        return {Failure::NoDevice, why};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return {Failure::InUse, why};
    default:
        return {Failure::Other, why};
    }
}

BYTE dcbParity(LineSettings::Parity p)
{
    switch (p) {
    case LineSettings::Parity::None:
        return NOPARITY;
    case LineSettings::Parity::Odd:
        return ODDPARITY;
    case LineSettings::Parity::Even:
        return EVENPARITY;
    case LineSettings::Parity::Mark:
        return MARKPARITY;
    case LineSettings::Parity::Space:
        return SPACEPARITY;
    }
    return NOPARITY;
}

BYTE dcbStopBits(LineSettings::StopBits s)
{
    switch (s) {
    case LineSettings::StopBits::One:
        return ONESTOPBIT;
    case LineSettings::StopBits::OneAndHalf:
        return ONE5STOPBITS;
    case LineSettings::StopBits::Two:
        return TWOSTOPBITS;
    }
    return ONESTOPBIT;
}

// The line as the face sets it, no flow control of any kind, DTR and RTS
// up as a terminal opened on Linux has them. 0 or the system's error.
DWORD applyLine(HANDLE handle, const LineSettings &line)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb))
        return ::GetLastError();
    dcb.BaudRate = DWORD(line.baudRate);
    dcb.ByteSize = BYTE(line.dataBits);
    dcb.Parity = dcbParity(line.parity);
    dcb.fParity = line.parity != LineSettings::Parity::None;
    dcb.StopBits = dcbStopBits(line.stopBits);
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return ::SetCommState(handle, &dcb) ? 0 : ::GetLastError();
}

bool isTimeout(DWORD error)
{
    return error == ERROR_TIMEOUT || error == WAIT_TIMEOUT || error == ERROR_SEM_TIMEOUT;
}

std::wstring deviceName(const QString &device)
{
    // COM10 and up open only by their device name; so does every port.
    const QString name =
        device.startsWith(QLatin1String("\\\\")) ? device : QStringLiteral("\\\\.\\") + device;
    return name.toStdWString();
}

} // namespace

struct Win32SerialLine::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr; // manual reset: the thread ends
    HANDLE wake = nullptr; // auto reset: room in the input again
    OVERLAPPED readOv{};
    OVERLAPPED writeOv{};
    char readBuffer[ReadChunk];
    bool readPending = false; // the thread's, and close()'s once it has ended
    quint64 openCount = 0;
    std::thread thread;

    std::mutex lock; // everything below
    QByteArray input;
    QByteArray writing; // the buffer of the write in flight
    QByteArray queued;  // written while another write was in flight
    bool writePending = false;
    bool readyPosted = false;
    bool failed = false; // the device went away; the loss is on its way
    qint64 limit = 0;

    ~Port()
    {
        for (HANDLE h : {stop, wake, readOv.hEvent, writeOv.hEvent})
            if (h)
                ::CloseHandle(h);
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }

    // Under the lock. 0 or the system's error.
    DWORD startWrite()
    {
        writing = std::exchange(queued, QByteArray());
        if (!::WriteFile(handle, writing.constData(), DWORD(writing.size()), nullptr, &writeOv) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return ::GetLastError();
        writePending = true;
        return 0;
    }

    // Under the lock: the device failed; true the first time.
    bool fail() { return !std::exchange(failed, true); }

    // After the first byte of a read: how many more wait in the driver that
    // the input has room for.
    DWORD waitingAfterFirst()
    {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle, &errors, &status))
            return 0;
        DWORD room = ReadChunk - 1;
        {
            std::lock_guard guard(lock);
            if (limit > 0)
                room = DWORD(std::clamp<qint64>(limit - input.size() - 1, 0, room));
        }
        return std::min(status.cbInQue, room);
    }

    void run(Win32SerialLine *owner);
};

void Win32SerialLine::Port::run(Win32SerialLine *owner)
{
    const auto lose = [&](DWORD error) {
        bool first = false;
        {
            std::lock_guard guard(lock);
            first = fail();
        }
        if (first)
            owner->postLost(openCount, systemText(error));
    };
    for (;;) {
        if (!readPending) {
            DWORD room = ReadChunk;
            {
                std::lock_guard guard(lock);
                if (limit > 0)
                    room = DWORD(std::clamp<qint64>(limit - input.size(), 0, ReadChunk));
            }
            if (room > 0) {
                // One byte: it comes back as soon as anything has come.
                if (!::ReadFile(handle, readBuffer, 1, nullptr, &readOv) &&
                    ::GetLastError() != ERROR_IO_PENDING) {
                    lose(::GetLastError());
                    return;
                }
                readPending = true;
            }
        }
        HANDLE waits[] = {stop, wake, readOv.hEvent, writeOv.hEvent};
        const DWORD woke = ::WaitForMultipleObjects(4, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED)
            return;
        if (woke == WAIT_OBJECT_0 + 2) {
            DWORD got = 0;
            bool ok = ::GetOverlappedResult(handle, &readOv, &got, FALSE);
            const DWORD error = ok ? 0 : ::GetLastError();
            if (!ok && error == ERROR_IO_INCOMPLETE)
                continue;
            readPending = false;
            ::ResetEvent(readOv.hEvent);
            // A wait for a byte that ran out is asked again: Windows ends it
            // with no bytes, Wine with a timeout error.
            if (!ok && isTimeout(error))
                ok = true;
            if (!ok) {
                lose(error);
                return;
            }
            if (got > 0) {
                if (const DWORD more = waitingAfterFirst(); more > 0) {
                    // Waiting in the driver already, so this read ends at once.
                    // (Should the input have been cleared meanwhile, it
                    // runs out as a wait for a byte does.)
                    DWORD rest = 0;
                    bool read = ::ReadFile(handle, readBuffer + 1, more, nullptr, &readOv) ||
                                ::GetLastError() == ERROR_IO_PENDING;
                    read = read && ::GetOverlappedResult(handle, &readOv, &rest, TRUE);
                    const DWORD failure = read ? 0 : ::GetLastError();
                    ::ResetEvent(readOv.hEvent);
                    if (!read && !isTimeout(failure)) {
                        lose(failure);
                        return;
                    }
                    got += rest;
                }
                bool post = false;
                {
                    std::lock_guard guard(lock);
                    input.append(readBuffer, qsizetype(got));
                    post = !std::exchange(readyPosted, true);
                }
                if (post)
                    owner->postReadyRead(openCount);
            }
        } else if (woke == WAIT_OBJECT_0 + 3) {
            std::unique_lock guard(lock);
            if (!writePending) {
                ::ResetEvent(writeOv.hEvent);
                continue;
            }
            DWORD sent = 0;
            if (!::GetOverlappedResult(handle, &writeOv, &sent, FALSE)) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_IO_INCOMPLETE)
                    continue;
                writePending = false;
                ::ResetEvent(writeOv.hEvent);
                guard.unlock();
                lose(error);
                return;
            }
            writePending = false;
            if (!queued.isEmpty()) {
                if (const DWORD error = startWrite()) {
                    guard.unlock();
                    lose(error);
                    return;
                }
            } else {
                ::ResetEvent(writeOv.hEvent);
                guard.unlock();
                owner->postBytesWritten(openCount);
            }
        }
    }
}

Win32SerialLine::Win32SerialLine(QObject *parent) : SerialLine(parent) {}

Win32SerialLine::~Win32SerialLine()
{
    Win32SerialLine::close();
}

SerialLine::Outcome Win32SerialLine::open(const QString &device, const LineSettings &line)
{
    if (m_port)
        return {Failure::InUse, device + QStringLiteral(": this line is open already")};
    auto port = std::make_unique<Port>();
    port->handle = ::CreateFileW(deviceName(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port->handle == INVALID_HANDLE_VALUE)
        return openError(device, ::GetLastError());
    ::SetupComm(port->handle, ReadChunk, ReadChunk);
    if (const DWORD error = applyLine(port->handle, line))
        return {Failure::LineRefused, device + QStringLiteral(": ") + systemText(error)};
    // A read ends when its bytes are there, or after IdleReadMs in all;
    // the thread asks for one byte, then for what waits behind it. (The
    // mode where a read of many returns at its first byte is not run that
    // way by Wine: there the read waits the whole time.) Writes take the
    // time they take.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = IdleReadMs;
    if (!::SetCommTimeouts(port->handle, &timeouts))
        return {Failure::Other, device + QStringLiteral(": ") + systemText(::GetLastError())};
    port->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    port->readOv.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port->writeOv.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!port->stop || !port->wake || !port->readOv.hEvent || !port->writeOv.hEvent)
        return {Failure::Other, device + QStringLiteral(": ") + systemText(::GetLastError())};
    ::PurgeComm(port->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    port->limit = m_inputLimit;
    port->openCount = ++m_openCount;
    m_port = std::move(port);
    m_port->thread = std::thread([p = m_port.get(), this] { p->run(this); });
    return {};
}

SerialLine::Outcome Win32SerialLine::reconfigure(const LineSettings &line)
{
    if (!m_port)
        return {Failure::Other, QStringLiteral("line is closed")};
    if (const DWORD error = applyLine(m_port->handle, line))
        return {Failure::LineRefused, systemText(error)};
    return {};
}

void Win32SerialLine::close()
{
    if (!m_port)
        return;
    ::SetEvent(m_port->stop);
    if (m_port->thread.joinable())
        m_port->thread.join();
    // What is still in flight ends before its buffers go.
    ::CancelIoEx(m_port->handle, nullptr);
    DWORD n = 0;
    if (m_port->readPending)
        ::GetOverlappedResult(m_port->handle, &m_port->readOv, &n, TRUE);
    if (m_port->writePending)
        ::GetOverlappedResult(m_port->handle, &m_port->writeOv, &n, TRUE);
    m_port.reset();
    ++m_openCount;
}

bool Win32SerialLine::isOpen() const
{
    return m_port != nullptr;
}

void Win32SerialLine::setInputLimit(qint64 bytes)
{
    m_inputLimit = qMax<qint64>(bytes, 0);
    if (!m_port)
        return;
    {
        std::lock_guard guard(m_port->lock);
        m_port->limit = m_inputLimit;
    }
    ::SetEvent(m_port->wake);
}

bool Win32SerialLine::write(const QByteArray &bytes)
{
    if (!m_port)
        return false;
    if (bytes.isEmpty())
        return true;
    std::unique_lock guard(m_port->lock);
    if (m_port->failed)
        return false;
    m_port->queued += bytes;
    // One write at a time; the thread starts the next when one ends.
    if (m_port->writePending)
        return true;
    const DWORD error = m_port->startWrite();
    if (!error)
        return true;
    const bool first = m_port->fail();
    guard.unlock();
    if (first)
        postLost(m_openCount, systemText(error));
    return false;
}

QByteArray Win32SerialLine::read(qint64 maxBytes)
{
    if (!m_port)
        return {};
    QByteArray bytes;
    {
        std::lock_guard guard(m_port->lock);
        QByteArray &input = m_port->input;
        if (maxBytes <= 0 || maxBytes >= input.size()) {
            bytes = std::exchange(input, QByteArray());
        } else {
            bytes = input.left(maxBytes);
            input.remove(0, maxBytes);
        }
    }
    if (!bytes.isEmpty())
        ::SetEvent(m_port->wake);
    return bytes;
}

qint64 Win32SerialLine::bytesWaiting() const
{
    if (!m_port)
        return 0;
    std::lock_guard guard(m_port->lock);
    return m_port->input.size();
}

void Win32SerialLine::clearInput()
{
    if (!m_port)
        return;
    ::PurgeComm(m_port->handle, PURGE_RXCLEAR);
    {
        std::lock_guard guard(m_port->lock);
        m_port->input.clear();
    }
    ::SetEvent(m_port->wake);
}

void Win32SerialLine::postReadyRead(quint64 openCount)
{
    QMetaObject::invokeMethod(
        this,
        [this, openCount] {
            if (!m_port || openCount != m_openCount)
                return;
            {
                std::lock_guard guard(m_port->lock);
                m_port->readyPosted = false;
                if (m_port->input.isEmpty())
                    return;
            }
            emit readyRead();
        },
        Qt::QueuedConnection);
}

void Win32SerialLine::postBytesWritten(quint64 openCount)
{
    QMetaObject::invokeMethod(
        this,
        [this, openCount] {
            if (!m_port || openCount != m_openCount)
                return;
            {
                std::lock_guard guard(m_port->lock);
                if (m_port->writePending || !m_port->queued.isEmpty())
                    return;
            }
            emit bytesWritten();
        },
        Qt::QueuedConnection);
}

void Win32SerialLine::postLost(quint64 openCount, const QString &why)
{
    // Closed on the owner's thread, on its next turn, once per open.
    QMetaObject::invokeMethod(
        this,
        [this, openCount, why] {
            if (!m_port || openCount != m_openCount)
                return;
            close();
            emit lost(why);
        },
        Qt::QueuedConnection);
}
