#include "tools/simcore.h"

#include "serial/portmap.h"

#include <algorithm>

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
        "  --address LIST      own bus address, 1..255 (default 1); a list such as\n"
        "                      1,2,5-8 plays that many modules on the one line\n"
        "  --values [N:]V,I,P[,R3,R4]\n"
        "                      registers 0..4: millivolts, microamperes, milliwatts\n"
        "                      and two more, each 0..65535 (default 12345,123,1234);\n"
        "                      with N: for module N only (may be repeated)\n"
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
        "  --silent LIST       the modules in LIST never answer (default: none)\n"
        "  --line-baud N       answer when the request and the answer would have\n"
        "                      crossed a wire at N baud, 10 bits a byte, 300..1000000\n"
        "                      (default: at once)\n"
        "\n"
        "Other:\n"
        "  --link COMn         make port COMn (COM1..COM999) of the tool this terminal,\n"
        "                      by a link in the user's ports folder\n"
        "                      ($XDG_CONFIG_HOME/quorvel/ports, or\n"
        "                      ~/.config/quorvel/ports); removed again on exit\n"
        "  --log-requests FILE write the arrival time of each request to FILE, one\n"
        "                      line each, in milliseconds of the monotonic clock;\n"
        "                      with several modules, followed by the request's\n"
        "                      address\n"
        "  -h, --help          show this help and exit\n"
        "      --version       show the version and exit\n"
        "\n"
        "Examples: quorvel-sim --drift --link COM1\n"
        "          quorvel-sim --address 1-3 --values 2:5000,100,500 --silent 3\n");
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

// "1,2,5-8", each 1..255 and at most once.
std::optional<std::vector<uint8_t>> addressList(const QString &text)
{
    std::vector<uint8_t> out;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const qsizetype dash = part.indexOf(QLatin1Char('-'));
        const auto a = number(dash < 0 ? part.trimmed() : part.left(dash).trimmed(), 1, 255);
        const auto b = number(dash < 0 ? part.trimmed() : part.mid(dash + 1).trimmed(), 1, 255);
        if (!a || !b || *b < *a)
            return std::nullopt;
        for (long n = *a; n <= *b; ++n) {
            if (std::find(out.begin(), out.end(), uint8_t(n)) != out.end())
                return std::nullopt;
            out.push_back(uint8_t(n));
        }
    }
    return out;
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
            QStringLiteral("-h"),          QStringLiteral("--help"),
            QStringLiteral("--version"),   QStringLiteral("--drift"),
            QStringLiteral("--no-reply"),  QStringLiteral("--bad-crc"),
            QStringLiteral("--stray-byte")};
        QString error;
        if (flags.contains(name) && inlineValue) {
            error = QStringLiteral("option %1 takes no value").arg(name);
        } else if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            out.help = true;
        } else if (name == QLatin1String("--version")) {
            out.version = true;
        } else if (name == QLatin1String("--drift")) {
            o.drift = true;
        } else if (name == QLatin1String("--no-reply")) {
            o.noReply = true;
        } else if (name == QLatin1String("--bad-crc")) {
            o.badCrc = true;
        } else if (name == QLatin1String("--stray-byte")) {
            o.strayByte = true;
        } else if (name == QLatin1String("--address") || name == QLatin1String("--silent")) {
            const auto text = value();
            if (!text)
                return fail(QStringLiteral("option %1 needs a value").arg(name));
            const auto list = addressList(*text);
            if (!list)
                return fail(QStringLiteral("invalid value '%1' for %2: expected addresses 1..255 "
                                           "or ranges such as 1,2,5-8, each once")
                                .arg(*text, name));
            if (name == QLatin1String("--silent")) {
                o.silent = *list;
            } else {
                o.addresses = *list;
                o.address = list->front();
            }
        } else if (name == QLatin1String("--line-baud")) {
            error = numeric(300, 1000000, o.lineBaud);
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
            auto text = value();
            if (!text)
                return fail(QStringLiteral("option --values needs a value"));
            std::optional<uint8_t> module;
            if (const qsizetype colon = text->indexOf(QLatin1Char(':')); colon >= 0) {
                const auto a = number(text->left(colon).trimmed(), 1, 255);
                if (!a)
                    return fail(QStringLiteral("invalid module '%1' for --values: expected an "
                                               "address 1..255 before the colon")
                                    .arg(text->left(colon)));
                module = uint8_t(*a);
                text = text->mid(colon + 1);
            }
            std::array<uint16_t, 5> values{};
            const QStringList parts = text->split(QLatin1Char(','));
            if (parts.size() < 3 || parts.size() > 5)
                return fail(QStringLiteral("invalid value '%1' for --values: expected 3 to 5 "
                                           "numbers separated by commas")
                                .arg(*text));
            for (qsizetype k = 0; k < parts.size(); ++k) {
                const auto v = number(parts[k].trimmed(), 0, 65535);
                if (!v)
                    return fail(rangeError(QStringLiteral("--values"), parts[k], 0, 65535));
                values[k] = uint16_t(*v);
            }
            if (module)
                o.moduleValues.push_back({*module, values});
            else
                o.values = values;
        } else if (name == QLatin1String("--log-requests")) {
            const auto text = value();
            if (!text || text->isEmpty())
                return fail(QStringLiteral("option --log-requests needs a file name"));
            o.logFile = *text;
        } else if (name == QLatin1String("--link")) {
            const auto text = value();
            if (!text)
                return fail(QStringLiteral("option --link needs a port name (COM1..COM999)"));
            if (!parseComPort(*text))
                return fail(QStringLiteral("invalid port '%1' for --link: expected COM1..COM999")
                                .arg(*text));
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
