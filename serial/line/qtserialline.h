#pragma once

#include "serial/line/serialline.h"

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
