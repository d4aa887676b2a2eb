// The broker URL and the topic prefix over any text: never a crash, no
// error that shows what stood before an '@', and a prefix accepted is one a
// broker takes as it is.

#include "fuzz/fuzzcheck.h"
#include "logger/mqtt/core/mqttconfig.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));

    QString error;
    const auto url = parseBrokerUrl(text, &error);
    // Whatever stood before an '@' may be a password: the error holds no '@'
    // but the one that stands for it.
    if (text.contains(u'@'))
        FUZZ_CHECK_TEXT(!url, text);
    for (qsizetype i = error.indexOf(u'@'); i >= 0; i = error.indexOf(u'@', i + 1))
        FUZZ_CHECK_TEXT(i > 0 && error[i - 1] == QChar(0x2026), text);
    if (url) {
        FUZZ_CHECK_TEXT(!url->host.isEmpty(), text);
        FUZZ_CHECK_TEXT(url->port >= 1 && url->port <= 65535, text);
    } else {
        FUZZ_CHECK_TEXT(!error.isEmpty(), text);
    }

    QString why;
    const auto prefix = checkTopicPrefix(text, &why);
    if (!prefix) {
        FUZZ_CHECK_TEXT(!why.isEmpty(), text);
        return 0;
    }
    const QString &p = *prefix;
    FUZZ_CHECK_TEXT(!p.isEmpty() && p.toUtf8().size() <= MaxPrefixBytes, text);
    FUZZ_CHECK_TEXT(!p.startsWith(u'/') && !p.startsWith(u'$') && !p.endsWith(u'/'), text);
    FUZZ_CHECK_TEXT(!p.contains(u'+') && !p.contains(u'#') && !p.contains(QLatin1String("//")),
                    text);
    for (const QChar c : p)
        FUZZ_CHECK_TEXT(c.unicode() >= 0x20 && c.unicode() != 0x7f && !c.isSurrogate(), text);
    // What a topic built on it holds reads back as the same prefix.
    const auto again = checkTopicPrefix(p, &why);
    FUZZ_CHECK_TEXT(again && *again == p, text);
    FUZZ_CHECK_TEXT(stateTopic(p, 7).startsWith(p + u'/'), text);
    return 0;
}
