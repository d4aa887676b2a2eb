// The address box reader over any text a user can type or paste, and the two
// request frames built from every address it lets through.

#include "fuzz/fuzzcheck.h"
#include "protocol/core/modbus.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace
{

// A whole decimal number 0 to 255 and nothing else, once the blanks around
// it are gone.
std::optional<int> expectedAddress(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    int value = 0;
    for (QChar c : t) {
        if (!(c >= u'0' && c <= u'9'))
            return std::nullopt;
        value = qMin(value * 10 + (c.unicode() - u'0'), 1000);
    }
    return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

// The CRC run over a whole frame, CRC included, leaves zero.
bool crcHolds(const QByteArray &frame)
{
    const QByteArray again = AppendCRC(frame, uint8_t(frame.size() - 1));
    return again.endsWith(QByteArray(2, '\0')) && again.startsWith(frame);
}

void checkText(const QString &text)
{
    const std::optional<uint8_t> address = parseAddressText(text);
    const std::optional<int> expected = expectedAddress(text);
    FUZZ_CHECK_TEXT(address.has_value() == expected.has_value(), text);
    if (!address)
        return;
    FUZZ_CHECK_TEXT(int(*address) == *expected, text);
    FUZZ_CHECK_TEXT(parseAddressText(QString::number(*address)) == address, text);
    FUZZ_CHECK_TEXT(parseAddressText(QStringLiteral(" \t") + text + u' ') == address, text);

    const QByteArray poll = PollRequest(*address);
    FUZZ_CHECK(poll.size() == 8 && crcHolds(poll));
    FUZZ_CHECK(poll.left(6) == QByteArray(1, char(*address)) + QByteArray("\3\0\0\0\5", 5));
    const QByteArray change = AddressChangeRequest(*address);
    FUZZ_CHECK(change.size() == 8 && crcHolds(change));
    FUZZ_CHECK(change.left(5) == QByteArray("\0\6\0\0\0", 5) && uint8_t(change[5]) == *address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkText(QString::fromLatin1(bytes));
    checkText(QString::fromUtf8(bytes));
    if (size > 0) {
        // Every address written out, blanks around it or not, reads back.
        const QString written = QString::number(data[0]);
        FUZZ_CHECK(parseAddressText(written) == data[0]);
        FUZZ_CHECK(parseAddressText(u'\t' + written + u' ') == data[0]);
    }
    return 0;
}
