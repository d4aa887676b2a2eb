#pragma once

#include "serial/core/commsettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// One serial line as the comm component needs it: opened on a device with
// line settings, bytes both ways and three notifications. The program runs
// it over Qt Serial Port; tests may put an in-memory far end behind it.
class SerialLine : public QObject
{
    Q_OBJECT
public:
    enum class Failure {
        None,
        NoDevice,    // nothing by that name
        InUse,       // held by this or another program
        Permission,  // the rights or a device policy keep this program from it
        LineRefused, // the device does not take these settings
        Other,
    };
    struct Outcome {
        Failure failure = Failure::None;
        QString detail = {}; // for a person reading a log, not for the user
        bool ok() const { return failure == Failure::None; }
    };

    using QObject::QObject;

    // Opening a line that is open fails with InUse, and so does a device
    // that another line holds under any of its names. A line that does not
    // take the settings is left closed.
    virtual Outcome open(const QString &device, const LineSettings &line) = 0;
    // While open: new settings at once. On LineRefused the line may be left
    // half set; the caller puts back what it had.
    virtual Outcome reconfigure(const LineSettings &line) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // At most this many bytes wait unread; 0: no limit.
    virtual void setInputLimit(qint64 bytes) = 0;
    // Hands every byte to the operating system before returning, without
    // waiting for the line time. False when the line is closed or the write
    // failed.
    virtual bool write(const QByteArray &bytes) = 0;
    // Takes up to `maxBytes` waiting bytes (0: all of them) out of the input.
    virtual QByteArray read(qint64 maxBytes) = 0;
    virtual qint64 bytesWaiting() const = 0;
    virtual void clearInput() = 0;

signals:
    // Bytes are waiting.
    void readyRead();
    // Everything written so far has gone to the device.
    void bytesWritten();
    // The device went away under the open line (`why`: the system's words,
    // for a log); it is closed when this arrives, and it arrives once per
    // open.
    void lost(const QString &why);
};

// What failed and what to do, in a few words ("it is in use by another
// program"); empty when nothing failed. A detail that starts with `device`
// (unless empty) loses it, as the words follow the device's name.
QString openFailureWords(const QString &device, const SerialLine::Outcome &outcome);
// One line for a log: "cannot open PORT (DEVICE): " and the words above.
// `port` is what the user gave, `device` the device it named (empty when
// none).
QString openFailureText(const QString &port, const QString &device,
                        const SerialLine::Outcome &outcome);
