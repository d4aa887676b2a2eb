#include "serial/qtserialline.h"

#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <cerrno>

#ifndef Q_OS_WIN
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
    m_serial->setPortName(device);
    if (!m_serial->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = m_serial->error();
        const QString why = device + QStringLiteral(": ") + m_serial->errorString();
        m_serial->clearError();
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
    ++m_openCount;
    m_lossQueued = false;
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
    if (!m_serial->isOpen() || m_serial->write(bytes) != bytes.size())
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

QList<DetectedPort> detectedPorts()
{
    QList<DetectedPort> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.append({info.portName(), info.systemLocation(), info.description()});
    return ports;
}

std::optional<PortDevice> resolvePort(int port)
{
    return resolvePort(port, portsFolder(), detectedPorts());
}

int deviceAccess(const QString &devicePath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(devicePath);
    return 0;
#else
    return ::access(QFile::encodeName(devicePath).constData(), R_OK | W_OK) == 0 ? 0 : errno;
#endif
}
