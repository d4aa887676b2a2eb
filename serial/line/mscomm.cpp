/*
 * Gives a serial line the shape of a COM-port control: properties that can be set before opening,
 * CommError thrown on failure, and one OnComm signal for events. The settings and thresholds live
 * here, while the SerialLine does the actual input and output. Opening resolves the number to a
 * device, parses the settings, checks access and only then opens the line.
 */
#include "serial/line/mscomm.h"

#include "serial/core/commsettings.h"
#include "serial/line/serialline.h"
#include "serial/line/systemline.h"

#include <cerrno>
#include <cstring>
#include <utility>

MSComm::MSComm(QObject *parent)
    : MSComm(
          new SystemSerialLine, [](int16_t port) { return resolvePort(port); }, parent)
{
    // Only this constructor installs deviceAccess; with a line passed in, no check is set here,
    // and openPort accepts an empty one.
    m_defaultAccessCheck = deviceAccess;
    m_accessCheck = m_defaultAccessCheck;
}

MSComm::MSComm(SerialLine *line, PortResolver resolve, QObject *parent)
    : QObject(parent), m_line(line), m_resolve(std::move(resolve))
{
    // The line becomes a child, so QObject deletes it. That happens after the destructor's body,
    // which can therefore still close it.
    m_line->setParent(this);
    // One readyRead gives at most one event, however many bytes are waiting; a threshold of 0
    // turns it off.
    connect(m_line, &SerialLine::readyRead, this, [this] {
        if (m_rThreshold > 0 && m_line->bytesWaiting() >= m_rThreshold)
            fireOnComm(CommEvents::Receive);
    });
    connect(m_line, &SerialLine::bytesWritten, this, [this] {
        if (m_sThreshold > 0)
            fireOnComm(CommEvents::Send);
    });
    connect(m_line, &SerialLine::lost, this, &MSComm::portLost);
}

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
    return m_line->isOpen();
}

void MSComm::setInBufferSize(int size)
{
    m_inBufferSize = size;
    if (portOpen())
        m_line->setInputLimit(qMax(size, 0));
}

void MSComm::setInBufferCount(int count)
{
    // The value is ignored: setting any count empties the input.
    Q_UNUSED(count);
    if (portOpen())
        m_line->clearInput();
}

int MSComm::inBufferCount() const
{
    return portOpen() ? static_cast<int>(m_line->bytesWaiting()) : 0;
}

void MSComm::setSettings(const QString &settings)
{
    // On a closed port the text is stored unchecked and parsed when the port opens. On an open one
    // a refused change puts the old line settings back, and m_settings keeps the old text.
    if (portOpen()) {
        const auto line = parseCommSettings(settings);
        if (!line)
            throw CommError{CommError::SettingsRejected, settings};
        const SerialLine::Outcome outcome = m_line->reconfigure(*line);
        if (!outcome.ok()) {
            if (const auto old = parseCommSettings(m_settings))
                m_line->reconfigure(*old);
            throw CommError{CommError::SettingsRejected, outcome.detail};
        }
    }
    m_settings = settings;
}

void MSComm::Output(const QByteArray &bytes)
{
    if (!portOpen() || !m_line->write(bytes))
        throw CommError{CommError::PortNotOpen, QStringLiteral("port is closed")};
}

QByteArray MSComm::Input()
{
    if (!portOpen())
        return {};
    QByteArray bytes = m_line->read(m_inputLen > 0 ? m_inputLen : 0);
    m_receivedCount += bytes.size();
    return bytes;
}

QString MSComm::devicePath() const
{
    return portOpen() ? m_devicePath : QString();
}

void MSComm::setAccessCheck(AccessCheck check)
{
    // An empty check restores the default one instead of switching checking off.
    m_accessCheck = check ? std::move(check) : m_defaultAccessCheck;
}

void MSComm::openPort()
{
    if (portOpen())
        throw CommError{CommError::PortAlreadyOpen, m_devicePath};
    const auto device = m_resolve(m_commPort);
    if (!device)
        throw CommError{CommError::NoSuchPort, QStringLiteral("COM%1").arg(m_commPort)};
    const auto line = parseCommSettings(m_settings);
    if (!line) {
        // The rejected text goes into the error while the defaults take its place, so the next
        // attempt does not fail on the same text.
        const QString rejected = std::exchange(m_settings, defaultSettings());
        throw CommError{CommError::SettingsRejected, rejected};
    }

    // Qt reports a lock held elsewhere and a lack of rights alike; asking
    // first keeps "in use" for ports that really are.
    if (const int denied = m_accessCheck ? m_accessCheck(device->path) : 0) {
        throw CommError{denied == ENOENT ? CommError::NoSuchPort : CommError::Other,
                        device->path + QStringLiteral(": ") +
                            QString::fromLocal8Bit(strerror(denied))};
    }

    m_line->setInputLimit(qMax(m_inBufferSize, 0));
    const SerialLine::Outcome outcome = m_line->open(device->path, *line);
    switch (outcome.failure) {
    case SerialLine::Failure::None:
        break;
    case SerialLine::Failure::NoDevice:
        throw CommError{CommError::NoSuchPort, outcome.detail};
    case SerialLine::Failure::InUse:
        throw CommError{CommError::PortAlreadyOpen, outcome.detail};
    case SerialLine::Failure::LineRefused:
        m_settings = defaultSettings();
        throw CommError{CommError::SettingsRejected, outcome.detail};
    case SerialLine::Failure::Permission:
    case SerialLine::Failure::Other:
        throw CommError{CommError::Other, outcome.detail};
    }
    // Reached only on success: a failed attempt leaves the path, last event and received count as
    // they were.
    m_devicePath = device->path;
    m_commEvent = 0;
    m_receivedCount = 0;
}

void MSComm::closePort()
{
    m_line->close();
}

void MSComm::fireOnComm(int16_t code)
{
    // Stored before the signal, so that a directly connected handler already finds the new code.
    m_commEvent = code;
    emit OnComm();
}
