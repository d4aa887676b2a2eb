#include "simcore.h"

#include <QRegularExpression>

namespace sim
{

QString helpText()
{
    return QStringLiteral(
        "Usage: quorvel-sim [OPTION]...\n"
        "Simulates the DC meter module on a pseudo-terminal, so that the tool can be\n"
        "run without hardware. Prints the terminal's path on one line, then serves\n"
        "until interrupted (Ctrl+C) or terminated.\n"
        "\n"
        "The module answers function 3 (read holding registers 0..7, 1 to 8 at a\n"
        "time) at its own address, and function 6 (write register 0: new address)\n"
        "at its own address or broadcast, with the echo of the request. Requests\n"
        "with a bad CRC and requests for other addresses get no answer; other\n"
        "functions and registers get a Modbus exception reply.\n"
        "\n"
        "Module:\n"
        "  --address N         own bus address, 1..255 (default 1)\n"
        "  --values V,I,P[,R3,R4]\n"
        "                      registers 0..4: millivolts, microamperes, milliwatts\n"
        "                      and two more, each 0..65535 (default 12345,123,1234)\n"
        "  --drift             let the readings move slowly around those values\n"
        "\n"
        "Faults:\n"
        "  --no-reply          never answer\n"
        "  --delay MS          wait MS milliseconds before answering (0..60000)\n"
        "  --split N           send each answer in N pieces (1..256)\n"
        "  --gap MS            pause between those pieces (default 20; 0..60000)\n"
        "  --bad-crc           send answers with a wrong CRC\n"
        "  --stray-byte        send one extra byte (00) before each answer\n"
        "  --garbage RATE      send RATE random bytes per second all the time\n"
        "                      (1..100000)\n"
        "\n"
        "Other:\n"
        "  --link COMn         make port COMn (COM1..COM9) of the tool this terminal,\n"
        "                      by a link in the user's ports folder\n"
        "                      ($XDG_CONFIG_HOME/quorvel/ports, or\n"
        "                      ~/.config/quorvel/ports); removed again on exit\n"
        "  --log-requests FILE write the arrival time of each request to FILE, one\n"
        "                      line each, in milliseconds of the monotonic clock\n"
        "  -h, --help          show this help and exit\n"
        "\n"
        "Example: quorvel-sim --drift --link COM1\n");
}

namespace
{

std::optional<long> number(const QString &text, long min, long max)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    long v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        v = v * 10 + (c.unicode() - '0');
    }
    if (v < min || v > max)
        return std::nullopt;
    return v;
}

QString rangeError(const QString &option, const QString &value, long min, long max)
{
    return QStringLiteral("invalid value '%1' for %2: expected a whole number %3..%4")
        .arg(value, option)
        .arg(min)
        .arg(max);
}

} // namespace

ParsedOptions parseOptions(const QStringList &args)
{
    ParsedOptions out;
    Options &o = out.options;
    bool splitGiven = false;
    bool gapGiven = false;
    const auto fail = [&out](const QString &message) {
        out.error = message;
        return out;
    };

    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        std::optional<QString> inlineValue;
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            const qsizetype eq = name.indexOf(QLatin1Char('='));
            inlineValue = name.mid(eq + 1);
            name = name.left(eq);
        }
        // The option's value, from "--opt=value" or the next argument.
        const auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        const auto numeric = [&](long min, long max, auto &target) -> QString {
            const auto text = value();
            if (!text)
                return QStringLiteral("option %1 needs a value").arg(name);
            const auto v = number(*text, min, max);
            if (!v)
                return rangeError(name, *text, min, max);
            target = static_cast<std::remove_reference_t<decltype(target)>>(*v);
            return {};
        };

        static const QStringList flags = {
            QStringLiteral("-h"),        QStringLiteral("--help"),
            QStringLiteral("--drift"),   QStringLiteral("--no-reply"),
            QStringLiteral("--bad-crc"), QStringLiteral("--stray-byte")};
        QString error;
        if (flags.contains(name) && inlineValue) {
            error = QStringLiteral("option %1 takes no value").arg(name);
        } else if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            out.help = true;
        } else if (name == QLatin1String("--drift")) {
            o.drift = true;
        } else if (name == QLatin1String("--no-reply")) {
            o.noReply = true;
        } else if (name == QLatin1String("--bad-crc")) {
            o.badCrc = true;
        } else if (name == QLatin1String("--stray-byte")) {
            o.strayByte = true;
        } else if (name == QLatin1String("--address")) {
            error = numeric(1, 255, o.address);
        } else if (name == QLatin1String("--delay")) {
            error = numeric(0, 60000, o.delayMs);
        } else if (name == QLatin1String("--split")) {
            error = numeric(1, 256, o.split);
            splitGiven = true;
        } else if (name == QLatin1String("--gap")) {
            error = numeric(0, 60000, o.gapMs);
            gapGiven = true;
        } else if (name == QLatin1String("--garbage")) {
            error = numeric(1, 100000, o.garbagePerSecond);
        } else if (name == QLatin1String("--values")) {
            const auto text = value();
            if (!text)
                return fail(QStringLiteral("option --values needs a value"));
            const QStringList parts = text->split(QLatin1Char(','));
            if (parts.size() < 3 || parts.size() > 5)
                return fail(QStringLiteral("invalid value '%1' for --values: expected 3 to 5 "
                                           "numbers separated by commas")
                                .arg(*text));
            for (qsizetype k = 0; k < parts.size(); ++k) {
                const auto v = number(parts[k].trimmed(), 0, 65535);
                if (!v)
                    return fail(rangeError(QStringLiteral("--values"), parts[k], 0, 65535));
                o.values[k] = uint16_t(*v);
            }
        } else if (name == QLatin1String("--log-requests")) {
            const auto text = value();
            if (!text || text->isEmpty())
                return fail(QStringLiteral("option --log-requests needs a file name"));
            o.logFile = *text;
        } else if (name == QLatin1String("--link")) {
            const auto text = value();
            static const QRegularExpression port(QStringLiteral("^COM[1-9]$"));
            if (!text)
                return fail(QStringLiteral("option --link needs a port name (COM1..COM9)"));
            if (!port.match(*text).hasMatch())
                return fail(
                    QStringLiteral("invalid port '%1' for --link: expected COM1..COM9").arg(*text));
            o.link = *text;
        } else if (name.startsWith(QLatin1Char('-'))) {
            error = QStringLiteral("unknown option '%1'").arg(name);
        } else {
            error = QStringLiteral("unexpected argument '%1'").arg(name);
        }
        if (!error.isEmpty())
            return fail(error);
    }
    if (gapGiven && !splitGiven)
        return fail(QStringLiteral("--gap only applies together with --split"));
    return out;
}

} // namespace sim
