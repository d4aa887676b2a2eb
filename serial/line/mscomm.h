#pragma once

#include "serial/core/portmap.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class SerialLine;

// Thrown by the port layer. The probe tells the first two kinds apart from all
// others.
struct CommError {
    int number;
    QString detail = {};

    static constexpr int NoSuchPort = 8002;
    static constexpr int PortAlreadyOpen = 8005;
    static constexpr int SettingsRejected =
        8101;                                // settings text unusable, or refused by the device
    static constexpr int PortNotOpen = 8102; // Output while the port is closed
    static constexpr int Other = 8199;
};

// Codes read from CommEvent() during OnComm.
namespace CommEvents
{
inline constexpr int16_t Send = 1;    // transmit buffer drained (SThreshold)
inline constexpr int16_t Receive = 2; // RThreshold bytes or more are waiting
} // namespace CommEvents

// The serial comm component: property-style operations over one serial line.
// The port number is resolved to a device at each open (see portmap.h).
// Notifications are delivered on the thread that owns the object.
class MSComm : public QObject
{
    Q_OBJECT
public:
    using PortResolver = std::function<std::optional<PortDevice>(int16_t port)>;
    // Decides whether this user may read and write the device: returns 0 or
    // an errno value.
    using AccessCheck = std::function<int(const QString &devicePath)>;

    // On the system's serial ports.
    explicit MSComm(QObject *parent = nullptr);
    // On `line`, which it takes over, with port numbers resolved by
    // `resolve`; no access check unless one is set.
    MSComm(SerialLine *line, PortResolver resolve, QObject *parent = nullptr);
    ~MSComm() override;

    // Throws PortAlreadyOpen while a port is open.
    void setCommPort(int16_t port);
    int16_t commPort() const { return m_commPort; }

    // true: opens the port, or throws CommError (NoSuchPort, PortAlreadyOpen,
    // SettingsRejected, Other). false: closes it; never throws.
    void setPortOpen(bool open);
    bool portOpen() const;

    // Output() never holds bytes back and Input() always yields bytes, so
    // there is no output buffer size and no input mode to set.
    void setInBufferSize(int size);
    int inBufferSize() const { return m_inBufferSize; }
    // 0: Input() takes every byte waiting; n: at most n.
    void setInputLen(int len) { m_inputLen = len; }
    int inputLen() const { return m_inputLen; }
    // Any value discards the bytes waiting; the count reads back as waiting bytes.
    void setInBufferCount(int count);
    int inBufferCount() const;
    void setSThreshold(int threshold) { m_sThreshold = threshold; }
    int sThreshold() const { return m_sThreshold; }
    void setRThreshold(int threshold) { m_rThreshold = threshold; }
    int rThreshold() const { return m_rThreshold; }
    // "baud,parity,data,stop", checked at the next open. An open that fails
    // on it reverts it to "9600,N,8,1", the text it starts with, so that a
    // rejected text does not also block the next probe of the port.
    // While open: applied at once, or throws SettingsRejected and leaves the
    // line as it was.
    void setSettings(const QString &settings);
    QString settings() const { return m_settings; }

    // Hands all bytes, in order, to the operating system before returning,
    // without waiting for them to leave the line. Throws PortNotOpen when
    // closed.
    void Output(const QByteArray &bytes);
    // Bytes waiting, taken out of the receive buffer; empty when closed.
    QByteArray Input();
    // Code of the notification being delivered; 0 before the first one.
    int16_t CommEvent() const { return m_commEvent; }
    // Bytes handed out by Input() since the port was opened.
    qint64 receivedCount() const { return m_receivedCount; }

    // The device of the open port; empty when closed.
    QString devicePath() const;

    // Replaceable so that tests running as root can play a user outside the
    // device's group. An empty check restores the one the component began
    // with.
    void setAccessCheck(AccessCheck check);

signals:
    void OnComm();
    // Once per open, when the device goes away under the open port; the port
    // is already closed when this arrives.
    void portLost();

private:
    static QString defaultSettings() { return QStringLiteral("9600,N,8,1"); }
    void openPort();
    void closePort();
    void fireOnComm(int16_t code);

    SerialLine *m_line;
    PortResolver m_resolve;
    AccessCheck m_defaultAccessCheck;
    AccessCheck m_accessCheck;
    int16_t m_commPort = 1;
    int m_inBufferSize = 1024;
    int m_inputLen = 0;
    int m_sThreshold = 0;
    int m_rThreshold = 0;
    QString m_settings = defaultSettings();
    QString m_devicePath;
    int16_t m_commEvent = 0;
    qint64 m_receivedCount = 0;
};
