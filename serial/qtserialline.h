#pragma once

#include "serial/portmap.h"
#include "serial/serialline.h"

#include <optional>

class QSerialPort;

// The serial line over Qt Serial Port.
class QtSerialLine : public SerialLine
{
    Q_OBJECT
public:
    explicit QtSerialLine(QObject *parent = nullptr);
    ~QtSerialLine() override;

    Outcome open(const QString &device, const LineSettings &line) override;
    Outcome reconfigure(const LineSettings &line) override;
    void close() override;
    bool isOpen() const override;
    void setInputLimit(qint64 bytes) override;
    bool write(const QByteArray &bytes) override;
    QByteArray read(qint64 maxBytes) override;
    qint64 bytesWaiting() const override;
    void clearInput() override;

private:
    void onError(int error);

    void releaseDevice();

    QSerialPort *m_serial;
    int m_deviceLock = -1;   // holds the device itself, whatever name opened it
    quint64 m_openCount = 0; // tells a queued loss apart from a later open
    bool m_lossQueued = false;
};

// The ports the system reports, unordered.
QList<DetectedPort> detectedPorts();
// The ports folder, /dev/serial/by-id and the detected ports as they are now.
PortScan scanPorts();
// Port n as the ports folder and the system's ports name it now.
std::optional<PortDevice> resolvePort(int port, PortCounting counting = PortCounting::EveryPort);
// Why `device` cannot be opened right now, in a few words ("it is in use by
// another program"); empty when it opens. It is closed again at once.
QString openProblem(const QString &device);
// Whether this user may read and write the device: 0 or an errno value.
int deviceAccess(const QString &devicePath);
