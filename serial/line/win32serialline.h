#pragma once

#include "serial/line/serialline.h"

#include <memory>

// The serial line on Windows' own calls: the port opened for overlapped
// I/O, each read and write with an event of its own, and a thread of the
// line's own that waits on those events and hands what arrives to the
// owner's thread. No completion port and no wait for comm events: the
// thread asks for one byte, then for what waits behind it, which Windows
// and Wine run alike.
class Win32SerialLine : public SerialLine
{
    Q_OBJECT
public:
    explicit Win32SerialLine(QObject *parent = nullptr);
    ~Win32SerialLine() override;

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
    struct Port; // the handle, its events and buffers, the I/O thread

    // From the I/O thread, queued to the owner's: bytes came, the writes
    // drained, the device went away (for the open numbered `openCount`).
    void postReadyRead(quint64 openCount);
    void postBytesWritten(quint64 openCount);
    void postLost(quint64 openCount, const QString &why);

    std::unique_ptr<Port> m_port;
    qint64 m_inputLimit = 0;
    quint64 m_openCount = 0; // tells a queued notification apart from a later open
};
