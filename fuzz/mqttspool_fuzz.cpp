// The spool of readings for the broker, and the broker URL: any bytes left
// in a spool file open without harm into messages in order, each one whole;
// once all are acknowledged, the file opens empty and takes new ones. Any
// URL text is refused or gives a host and a port in range.
//
// Input: byte 0 chooses between the rest as a spool file (even) and as a
// URL (odd).

#include "fuzz/fuzzcheck.h"
#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttspool.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace
{

void spoolFile(const QByteArray &bytes)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("spool.log"));
    QFile::remove(path);
    // A damaged spool is kept aside: one at a time here.
    for (const QString &aside : QDir(dir.path()).entryList({QStringLiteral("spool.log.damaged*")}))
        QFile::remove(dir.filePath(aside));
    {
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    MqttSpool spool;
    QString error;
    FUZZ_CHECK(spool.open(path, qint64(1) << 30, &error));
    MqttSpool::Message m;
    qint64 last = 0;
    qint64 count = 0;
    while (spool.takeNext(&m)) {
        FUZZ_CHECK(m.id > last);
        FUZZ_CHECK(!m.topic.contains('\t') && !m.topic.contains('\n'));
        FUZZ_CHECK(!m.payload.contains('\n'));
        last = m.id;
        ++count;
    }
    FUZZ_CHECK(count == spool.pending());
    spool.rewind();
    while (spool.takeNext(&m))
        spool.acknowledge(m.id);
    FUZZ_CHECK(spool.pending() == 0);
    spool.close();

    MqttSpool again;
    FUZZ_CHECK(again.open(path, qint64(1) << 30, &error));
    FUZZ_CHECK(again.pending() == 0);
    qint64 id = 0;
    FUZZ_CHECK(again.append("t/1/reading", "{}", &id) == MqttSpool::Append::Stored);
    FUZZ_CHECK(id >= 1);
    FUZZ_CHECK(again.takeNext(&m) && m.id == id && m.payload == "{}");
}

void url(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QString error;
    const auto u = parseBrokerUrl(text, &error);
    if (!u) {
        FUZZ_CHECK_TEXT(!error.isEmpty(), text);
        return;
    }
    FUZZ_CHECK_TEXT(!u->host.isEmpty() && u->port >= 1 && u->port <= 65535, text);
    FUZZ_CHECK_TEXT(!brokerText(*u).isEmpty(), text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0)
        spoolFile(rest);
    else
        url(rest);
    return 0;
}
