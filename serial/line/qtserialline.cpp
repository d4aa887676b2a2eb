#include "serial/line/qtserialline.h"

#include "serial/core/deviceaccess.h"

#include <QFile>
#include <QMetaMethod>
#include <QSerialPort>
#include <cerrno>

#ifndef Q_OS_WIN
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace
{

QSerialPort::Parity qtParity(LineSettings::Parity p)
{
    switch (p) {
    case LineSettings::Parity::None:
        return QSerialPort::NoParity;
    case LineSettings::Parity::Odd:
        return QSerialPort::OddParity;
    case LineSettings::Parity::Even:
        return QSerialPort::EvenParity;
    case LineSettings::Parity::Mark:
        return QSerialPort::MarkParity;
    case LineSettings::Parity::Space:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits qtStopBits(LineSettings::StopBits s)
{
    switch (s) {
    case LineSettings::StopBits::One:
        return QSerialPort::OneStop;
    case LineSettings::StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case LineSettings::StopBits::Two:
        return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

bool applyLine(QSerialPort &serial, const LineSettings &line)
{
    return serial.setBaudRate(line.baudRate) &&
           serial.setDataBits(static_cast<QSerialPort::DataBits>(line.dataBits)) &&
           serial.setParity(qtParity(line.parity)) &&
           serial.setStopBits(qtStopBits(line.stopBits)) &&
           serial.setFlowControl(QSerialPort::NoFlowControl);
}

#ifndef Q_OS_WIN
// What an errno value from opening a device means to the user.
SerialLine::Outcome openError(const QString &device, int error)
{
    using Failure = SerialLine::Failure;
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return {Failure::NoDevice,
                device + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(error))};
    case EACCES:
    case EPERM:
        return {Failure::Permission, accessObstacle(device, error, deviceRights(device))};
    case EBUSY:
        return {Failure::InUse,
                device + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(error))};
    default:
        return {Failure::Other,
                device + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(error))};
    }
}
#endif

} // namespace

QtSerialLine::QtSerialLine(QObject *parent) : SerialLine(parent), m_serial(new QSerialPort(this))
{
    connect(m_serial, &QSerialPort::readyRead, this, &SerialLine::readyRead);
    connect(m_serial, &QSerialPort::bytesWritten, this, [this] {
        if (m_serial->bytesToWrite() == 0)
            emit bytesWritten();
    });
    connect(m_serial, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { onError(error); });
}

QtSerialLine::~QtSerialLine()
{
    QtSerialLine::close();
}

SerialLine::Outcome QtSerialLine::open(const QString &device, const LineSettings &line)
{
    if (m_serial->isOpen())
        return {Failure::InUse, m_serial->portName()};
#ifndef Q_OS_WIN
    // Opened first on its own, before Qt touches the line's settings: the
    // system's own answer tells a missing device, missing rights and a
    // device policy apart, which Qt reports alike. The lock on it is on the
    // device node, so a second name for the same device (a link, a ports
    // folder entry, /dev/pts/../pts/0) finds it held; the lock files that Qt
    // keeps are named after the path, and root passes the exclusive mode.
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return openError(device, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return {Failure::InUse, device + QStringLiteral(": held by another program")};
    }
    m_deviceLock = fd;
#endif
    m_serial->setPortName(device);
    if (!m_serial->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = m_serial->error();
        const QString why = device + QStringLiteral(": ") + m_serial->errorString();
        m_serial->clearError();
        releaseDevice();
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return {Failure::NoDevice, why};
        case QSerialPort::PermissionError: // lock file or exclusive mode of another program
        case QSerialPort::OpenError:
            return {Failure::InUse, why};
        default:
            return {Failure::Other, why};
        }
    }
    if (!applyLine(*m_serial, line)) {
        const QString why = device + QStringLiteral(": ") + m_serial->errorString();
        close();
        return {Failure::LineRefused, why};
    }
    ++m_openCount;
    m_lossQueued = false;
    return {};
}

SerialLine::Outcome QtSerialLine::reconfigure(const LineSettings &line)
{
    if (!m_serial->isOpen())
        return {Failure::Other, QStringLiteral("line is closed")};
    if (!applyLine(*m_serial, line))
        return {Failure::LineRefused, m_serial->errorString()};
    return {};
}

void QtSerialLine::close()
{
    if (m_serial->isOpen())
        m_serial->close();
    m_serial->clearError();
    releaseDevice();
    ++m_openCount;
    m_lossQueued = false;
}

void QtSerialLine::releaseDevice()
{
#ifndef Q_OS_WIN
    if (m_deviceLock >= 0)
        ::close(m_deviceLock);
#endif
    m_deviceLock = -1;
}

bool QtSerialLine::isOpen() const
{
    return m_serial->isOpen();
}

void QtSerialLine::setInputLimit(qint64 bytes)
{
    m_serial->setReadBufferSize(qMax<qint64>(bytes, 0));
}

bool QtSerialLine::write(const QByteArray &bytes)
{
    if (!m_serial->isOpen())
        return false;
    QByteArray rest = bytes;
#ifndef Q_OS_WIN
    // With nobody waiting for bytesWritten, straight to the device when
    // nothing is queued before it: through the port the frame would arm its
    // write notifier, and the event loop would wake once more per frame
    // only to disarm it again.
    if (m_serial->bytesToWrite() == 0 &&
        !isSignalConnected(QMetaMethod::fromSignal(&SerialLine::bytesWritten))) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(int(m_serial->handle()), bytes.constData() + done,
                                      size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += qsizetype(n);
        }
        if (done == bytes.size())
            return true;
        // What the driver did not take (its buffer full, or an error, which
        // the port then reports as it always does) goes the port's way.
        rest = bytes.sliced(done);
    }
#endif
    if (m_serial->write(rest) != rest.size())
        return false;
    // To the driver now, as the comm control does: a caller that sleeps
    // next must not hold the frame back in our buffer meanwhile.
    m_serial->flush();
    return true;
}

QByteArray QtSerialLine::read(qint64 maxBytes)
{
    if (!m_serial->isOpen())
        return {};
    return maxBytes > 0 ? m_serial->read(maxBytes) : m_serial->readAll();
}

qint64 QtSerialLine::bytesWaiting() const
{
    return m_serial->isOpen() ? m_serial->bytesAvailable() : 0;
}

void QtSerialLine::clearInput()
{
    if (m_serial->isOpen())
        m_serial->clear(QSerialPort::Input);
}

void QtSerialLine::onError(int error)
{
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError &&
        error != QSerialPort::WriteError)
        return;
    if (!m_serial->isOpen() || m_lossQueued)
        return;
    // A dead device keeps signalling until it is closed, and closing it from
    // inside the port's own notification is not safe: close on the next turn
    // of the event loop, once.
    m_lossQueued = true;
    const quint64 openCount = m_openCount;
    QMetaObject::invokeMethod(
        this,
        [this, openCount, why = m_serial->errorString()] {
            if (openCount != m_openCount)
                return;
            close();
            emit lost(why);
        },
        Qt::QueuedConnection);
}
