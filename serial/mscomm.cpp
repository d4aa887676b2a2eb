#include "mscomm.h"

#include "commsettings.h"
#include "portmap.h"

#include <QFile>
#include <QSerialPort>
#include <cerrno>
#include <cstring>
#include <utility>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace
{

int systemAccess(const QString &devicePath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(devicePath);
    return 0;
#else
    return ::access(QFile::encodeName(devicePath).constData(), R_OK | W_OK) == 0 ? 0 : errno;
#endif
}

bool applyLine(QSerialPort &serial, const LineSettings &line)
{
    return serial.setBaudRate(line.baudRate) && serial.setDataBits(line.dataBits) &&
           serial.setParity(line.parity) && serial.setStopBits(line.stopBits) &&
           serial.setFlowControl(QSerialPort::NoFlowControl);
}

} // namespace

MSComm::MSComm(QObject *parent)
    : QObject(parent), m_serial(new QSerialPort(this)), m_accessCheck(systemAccess)
{
    connect(m_serial, &QSerialPort::readyRead, this, [this] {
        if (m_rThreshold > 0 && m_serial->bytesAvailable() >= m_rThreshold)
            raise(CommEvents::Receive);
    });
    connect(m_serial, &QSerialPort::bytesWritten, this, [this] {
        if (m_sThreshold > 0 && m_serial->bytesToWrite() == 0)
            raise(CommEvents::Send);
    });
    connect(m_serial, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { onError(error); });
}

// Closes while the members still exist; the line, a child object, is deleted only later by the
// QObject destructor.
MSComm::~MSComm()
{
    closePort();
}

void MSComm::setCommPort(int16_t port)
{
    if (portOpen())
        throw CommError{CommError::PortAlreadyOpen, QStringLiteral("port is open")};
    m_commPort = port;
}

void MSComm::setPortOpen(bool open)
{
    if (open)
        openPort();
    else
        closePort();
}

bool MSComm::portOpen() const
{
    return m_serial->isOpen();
}

void MSComm::setInBufferSize(int size)
{
    m_inBufferSize = size;
    if (portOpen())
        m_serial->setReadBufferSize(qMax(size, 0));
}

void MSComm::setInBufferCount(int count)
{
    Q_UNUSED(count);
    if (portOpen())
        m_serial->clear(QSerialPort::Input);
}

int MSComm::inBufferCount() const
{
    return portOpen() ? static_cast<int>(m_serial->bytesAvailable()) : 0;
}

void MSComm::setSettings(const QString &settings)
{
    if (portOpen()) {
        const auto line = parseCommSettings(settings);
        if (!line)
            throw CommError{CommError::SettingsRejected, settings};
        if (!applyLine(*m_serial, *line)) {
            const QString why = m_serial->errorString();
            if (const auto old = parseCommSettings(m_settings))
                applyLine(*m_serial, *old);
            throw CommError{CommError::SettingsRejected, why};
        }
    }
    m_settings = settings;
}

void MSComm::Output(const QByteArray &bytes)
{
    if (!portOpen())
        throw CommError{CommError::PortNotOpen, QStringLiteral("port is closed")};
    m_serial->write(bytes);
    // To the driver now, as the comm control does: a caller that sleeps
    // next must not hold the frame back in our buffer meanwhile.
    m_serial->flush();
}

QByteArray MSComm::Input()
{
    if (!portOpen())
        return {};
    const QByteArray bytes = m_inputLen > 0 ? m_serial->read(m_inputLen) : m_serial->readAll();
    m_receivedCount += bytes.size();
    return bytes;
}

QString MSComm::devicePath() const
{
    return portOpen() ? m_devicePath : QString();
}

void MSComm::setAccessCheck(AccessCheck check)
{
    m_accessCheck = check ? std::move(check) : AccessCheck(systemAccess);
}

void MSComm::openPort()
{
    if (portOpen())
        throw CommError{CommError::PortAlreadyOpen, m_devicePath};
    const auto device = resolvePort(m_commPort);
    if (!device)
        throw CommError{CommError::NoSuchPort, QStringLiteral("COM%1").arg(m_commPort)};
    const auto line = parseCommSettings(m_settings);
    if (!line) {
        const QString rejected = std::exchange(m_settings, defaultSettings());
        throw CommError{CommError::SettingsRejected, rejected};
    }

    // Qt reports a lock held elsewhere and a lack of rights alike; asking
    // first keeps "in use" for ports that really are.
    if (const int denied = m_accessCheck(device->path)) {
        throw CommError{denied == ENOENT ? CommError::NoSuchPort : CommError::Other,
                        device->path + QStringLiteral(": ") +
                            QString::fromLocal8Bit(strerror(denied))};
    }

    m_serial->setPortName(device->path);
    m_serial->setReadBufferSize(qMax(m_inBufferSize, 0));
    if (!m_serial->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = m_serial->error();
        const QString why = device->path + QStringLiteral(": ") + m_serial->errorString();
        m_serial->clearError();
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            throw CommError{CommError::NoSuchPort, why};
        case QSerialPort::PermissionError: // lock file or exclusive mode of another program
        case QSerialPort::OpenError:
            throw CommError{CommError::PortAlreadyOpen, why};
        default:
            throw CommError{CommError::Other, why};
        }
    }
    if (!applyLine(*m_serial, *line)) {
        const QString why = device->path + QStringLiteral(": ") + m_serial->errorString();
        closePort();
        m_settings = defaultSettings();
        throw CommError{CommError::SettingsRejected, why};
    }
    m_devicePath = device->path;
    ++m_openCount;
    m_lossQueued = false;
    m_commEvent = 0;
    m_receivedCount = 0;
}

void MSComm::closePort()
{
    if (m_serial->isOpen())
        m_serial->close();
    m_serial->clearError();
    ++m_openCount;
    m_lossQueued = false;
}

void MSComm::raise(int16_t code)
{
    m_commEvent = code;
    emit OnComm();
}

void MSComm::onError(int error)
{
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError &&
        error != QSerialPort::WriteError)
        return;
    if (!portOpen() || m_lossQueued)
        return;
    // A dead device keeps signalling until it is closed, and closing it from
    // inside the port's own notification is not safe: close on the next turn
    // of the event loop, once.
    m_lossQueued = true;
    const quint64 openCount = m_openCount;
    QMetaObject::invokeMethod(
        this,
        [this, openCount] {
            if (openCount != m_openCount)
                return;
            closePort();
            emit portLost();
        },
        Qt::QueuedConnection);
}
