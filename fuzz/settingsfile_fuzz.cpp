// The port settings file reader over any file content: what start-up takes
// from it, and that shutting down unchanged writes back a file that starts up
// the same way.

#include "app/core/settingsfile.h"
#include "fuzz/fuzzcheck.h"

#include <QByteArray>
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace
{

// Line k (from 0) of the content without its line end, if the content has it.
std::optional<std::string_view> line(std::string_view content, int k)
{
    size_t start = 0;
    for (int i = 0; i < k; ++i) {
        const size_t end = content.find('\n', start);
        if (end == std::string_view::npos || end + 1 >= content.size())
            return std::nullopt;
        start = end + 1;
    }
    std::string_view text = content.substr(start, content.find('\n', start) - start);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

QString decoded(std::string_view bytes)
{
    return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
}

bool sameNumber(double a, double b)
{
    return a == b && std::isfinite(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    const PortSettingsFile file = parsePortSettings(QByteArray(content.data(), qsizetype(size)));

    FUZZ_CHECK(file.existed);
    FUZZ_CHECK_TEXT(file.portLine == decoded(line(content, 0).value_or("")), file.portLine);
    const auto second = line(content, 1);
    FUZZ_CHECK_TEXT(file.baudLine == (second ? decoded(*second) : DefaultBaud), file.baudLine);
    FUZZ_CHECK(!file.portLine.contains(u'\n') && !file.baudLine.contains(u'\n'));

    const auto index = portIndexFromLine(file.portLine);
    FUZZ_CHECK_TEXT(!index || (*index >= 0 && *index <= 8), file.portLine);

    // The number at the start of line 1: blanks anywhere do not count, and
    // nothing after a character that cannot continue a number does either.
    const double number = leadingNumber(file.portLine);
    FUZZ_CHECK_TEXT(std::isfinite(number), file.portLine);
    QString unblanked = file.portLine;
    unblanked.remove(u' ').remove(u'\t').remove(u'\r');
    FUZZ_CHECK_TEXT(sameNumber(leadingNumber(unblanked), number), file.portLine);
    const qsizetype cut = size ? data[0] % (file.portLine.size() + 1) : 0;
    FUZZ_CHECK_TEXT(
        sameNumber(leadingNumber(file.portLine.left(cut) + u'x' + file.portLine.mid(cut)),
                   leadingNumber(file.portLine.left(cut))),
        file.portLine);

    // Closing the window unchanged writes two CR LF lines that start up the
    // same way: the same port (or none) and the same rate text.
    const QByteArray written = formatPortSettings(index ? *index + 1 : 0, file.baudLine);
    FUZZ_CHECK(written.endsWith("\r\n") && written.count('\n') == 2);
    const PortSettingsFile again = parsePortSettings(written);
    FUZZ_CHECK_TEXT(portIndexFromLine(again.portLine) == index, again.portLine);
    FUZZ_CHECK_TEXT(again.baudLine == file.baudLine, file.baudLine);
    FUZZ_CHECK(formatPortSettings(index ? *index + 1 : 0, again.baudLine) == written);
    return 0;
}
