#include "logger/logoptions.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>
#include <array>

namespace
{

constexpr int MinAddress = 1;
constexpr int MaxAddress = 247; // the highest unicast address on a Modbus bus
constexpr std::array<int, 8> Bauds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int MinIntervalMs = 50;
constexpr int MaxIntervalMs = 3600 * 1000;
constexpr int MinTimeoutMs = 10;
constexpr int MaxTimeoutMs = 10000;

std::optional<long long> wholeNumber(const QString &text, long long max)
{
    if (text.isEmpty() || text.size() > 12)
        return std::nullopt;
    long long v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        v = v * 10 + (c.unicode() - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

// breakAfter > 0 starts a new help line after that many rates.
QString bauds(int breakAfter = 0)
{
    QString out;
    for (size_t i = 0; i < Bauds.size(); ++i) {
        if (i > 0)
            out += breakAfter > 0 && i % size_t(breakAfter) == 0
                       ? QStringLiteral(",\n") + QString(22, u' ')
                       : QStringLiteral(", ");
        out += QString::number(Bauds[i]);
    }
    return out;
}

} // namespace

QString logHelpText()
{
    return QStringLiteral(
               "Usage: quorvel-log --port PORT --address LIST [OPTION]...\n"
               "Polls every meter module on one RS-485 bus and records each module's\n"
               "readings into its own workbook, unattended, until SIGTERM or Ctrl+C.\n"
               "\n"
               "  --port PORT         COMn (a ports-folder link, else the n-th USB adapter)\n"
               "                      or a device path such as /dev/ttyUSB0 (required);\n"
               "                      only that device is ever opened again\n"
               "  --address LIST      module addresses and ranges, such as 1,2,5-8; each\n"
               "                      1..247 (required)\n"
               "  --baud N            line speed: %1 (default 9600)\n"
               "  --interval TIME     time from one poll of the bus to the next, such as\n"
               "                      500ms or 2s, 50ms..1h; 0 polls again as soon as a\n"
               "                      cycle ends (default 500ms)\n"
               "  --timeout MS        how long to wait for each module's reply, 10..10000\n"
               "                      (default 200)\n"
               "  --out DIR           folder for the workbooks and their journals\n"
               "                      (default: the current folder)\n"
               "  --print csv|jsonl   write every reading to stdout instead of the table\n"
               "                      (default: none; a live table on a terminal, one line\n"
               "                      per event otherwise)\n"
               "  --config FILE       read options from FILE, one per line such as\n"
               "                      'port /dev/ttyUSB0'; '#' starts a comment (default:\n"
               "                      none)\n"
               "  -h, --help          show this help and exit\n"
               "      --version       show the version and exit\n"
               "\n"
               "SIGHUP saves every open workbook and starts new ones. Exit status: 0 after\n"
               "SIGTERM or SIGINT with every workbook saved, 1 when the port or the folder\n"
               "cannot be used at start or a workbook could not be saved at the end (its\n"
               "journal stays for the next start), 2 for bad options.\n"
               "\n"
               "Example: quorvel-log --port COM1 --address 1-3 --out ~/readings\n")
               .arg(bauds(5)) +
           mqttHelpText() + httpHelpText();
}

std::optional<int> parseDurationMs(const QString &text)
{
    QString t = text.trimmed();
    double scale = 1;
    if (t.endsWith(QLatin1String("ms"))) {
        t.chop(2);
    } else if (t.endsWith(QLatin1Char('s'))) {
        t.chop(1);
        scale = 1000;
    } else if (t.endsWith(QLatin1Char('m'))) {
        t.chop(1);
        scale = 60000;
    } else if (t.endsWith(QLatin1Char('h'))) {
        t.chop(1);
        scale = 3600000;
    }
    if (t.isEmpty() || t.size() > 12)
        return std::nullopt;
    for (QChar c : t)
        if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('.'))
            return std::nullopt;
    bool ok = false;
    const double v = t.toDouble(&ok) * scale;
    if (!ok || v < MinIntervalMs || v > MaxIntervalMs || v != double(qint64(v)))
        return std::nullopt;
    return int(v);
}

std::optional<QList<int>> parseAddressList(const QString &text, QString *error)
{
    const auto fail = [&](const QString &why) -> std::optional<QList<int>> {
        *error = why;
        return std::nullopt;
    };
    QList<int> out;
    if (text.trimmed().isEmpty())
        return fail(QStringLiteral("the address list is empty"));
    for (const QString &rawPart : text.split(QLatin1Char(','))) {
        const QString part = rawPart.trimmed();
        const qsizetype dash = part.indexOf(QLatin1Char('-'));
        const QString first = dash < 0 ? part : part.left(dash).trimmed();
        const QString last = dash < 0 ? part : part.mid(dash + 1).trimmed();
        const auto a = wholeNumber(first, 100000);
        const auto b = wholeNumber(last, 100000);
        if (!a || !b)
            return fail(QStringLiteral("'%1' is not an address or a range such as 5-8").arg(part));
        if (*a < MinAddress || *a > MaxAddress || *b < MinAddress || *b > MaxAddress)
            return fail(QStringLiteral("address %1 is outside 1..247")
                            .arg(*a < MinAddress || *a > MaxAddress ? *a : *b));
        if (*b < *a)
            return fail(QStringLiteral("range '%1' runs backwards").arg(part));
        for (long long n = *a; n <= *b; ++n) {
            if (out.contains(int(n)))
                return fail(QStringLiteral("address %1 is given twice").arg(n));
            out << int(n);
        }
    }
    return out;
}

QString addressListText(const QList<int> &addresses)
{
    QStringList parts;
    for (qsizetype i = 0; i < addresses.size();) {
        qsizetype j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1)
            ++j;
        if (j - i >= 2)
            parts << QStringLiteral("%1-%2").arg(addresses[i]).arg(addresses[j]);
        else
            for (qsizetype k = i; k <= j; ++k)
                parts << QString::number(addresses[k]);
        i = j + 1;
    }
    return parts.join(QLatin1Char(','));
}

std::optional<QStringList> configArguments(const QByteArray &text, QString *error)
{
    QStringList args;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = QString::fromUtf8(lines[n]).trimmed();
        if (line.startsWith(u'\uFEFF'))
            line.remove(0, 1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // A comment may follow the value after a blank.
        const qsizetype hash = line.indexOf(QStringLiteral(" #"));
        if (hash >= 0)
            line = line.left(hash).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        qsizetype cut = -1;
        if (eq >= 0 && (blank < 0 || eq < blank))
            cut = eq;
        else
            cut = blank;
        QString name = cut < 0 ? line : line.left(cut).trimmed();
        const QString value = cut < 0 ? QString() : line.mid(cut + 1).trimmed();
        if (!name.startsWith(QLatin1String("--")))
            name.prepend(QLatin1String("--"));
        if (name == QLatin1String("--config")) {
            *error = QStringLiteral("line %1: a configuration file cannot name another").arg(n + 1);
            return std::nullopt;
        }
        if (name.size() <= 2) {
            *error = QStringLiteral("line %1: no option name").arg(n + 1);
            return std::nullopt;
        }
        args << (cut >= 0 ? name + u'=' + value : name);
    }
    return args;
}

ParsedLogOptions parseLogOptions(const QStringList &cmdline)
{
    ParsedLogOptions out;
    LogOptions &o = out.options;
    bool portGiven = false;
    bool addressGiven = false;
    const auto fail = [&out](const QString &message) {
        out.error = message;
        return out;
    };

    QStringList args = cmdline;
    QString origin; // where the option being read came from, for messages
    QString configFile;
    qsizetype configEnd = -1; // args before this index came from configFile
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i >= configEnd)
            origin.clear();
        else
            origin = configFile + u':';
        QString name = args[i];
        std::optional<QString> inlineValue;
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            const qsizetype eq = name.indexOf(QLatin1Char('='));
            inlineValue = name.mid(eq + 1);
            name = name.left(eq);
        }
        const auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue;
            // A line of the file carries its own value, never the next line.
            if (i + 1 < args.size() && i >= configEnd)
                return args[++i];
            return std::nullopt;
        };
        const auto where = [&]() { return origin.isEmpty() ? QString() : origin + u' '; };
        const auto needs = [&](const QString &what) {
            return fail(where() + QStringLiteral("option %1 needs %2").arg(name, what));
        };
        const auto invalid = [&](const QString &v, const QString &expected) {
            return fail(where() +
                        QStringLiteral("invalid value '%1' for %2: %3").arg(v, name, expected));
        };

        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            if (inlineValue)
                return fail(where() + QStringLiteral("option %1 takes no value").arg(name));
            out.help = true;
        } else if (name == QLatin1String("--version")) {
            if (inlineValue)
                return fail(where() + QStringLiteral("option %1 takes no value").arg(name));
            out.version = true;
        } else if (name == QLatin1String("--port")) {
            const auto v = value();
            if (!v || v->trimmed().isEmpty())
                return needs(QStringLiteral("a port (COMn or a device path)"));
            o.port = v->trimmed();
            portGiven = true;
        } else if (name == QLatin1String("--address")) {
            const auto v = value();
            if (!v)
                return needs(QStringLiteral("a list of addresses such as 1,2,5-8"));
            QString why;
            const auto list = parseAddressList(*v, &why);
            if (!list)
                return invalid(*v, why);
            o.addresses = *list;
            addressGiven = true;
        } else if (name == QLatin1String("--baud")) {
            const auto v = value();
            if (!v)
                return needs(QStringLiteral("a baud rate"));
            const auto n = wholeNumber(v->trimmed(), 10000000);
            if (!n || std::find(Bauds.begin(), Bauds.end(), int(*n)) == Bauds.end())
                return invalid(*v, QStringLiteral("expected one of ") + bauds());
            o.baud = int(*n);
        } else if (name == QLatin1String("--interval")) {
            const auto v = value();
            if (!v)
                return needs(QStringLiteral("a time such as 500ms"));
            // 0: each cycle as soon as the last one has ended.
            static const QRegularExpression zero(QStringLiteral("^0+(\\.0*)?(ms|s|m|h)?$"));
            const auto ms =
                zero.match(v->trimmed()).hasMatch() ? std::optional<int>(0) : parseDurationMs(*v);
            if (!ms)
                return invalid(*v, QStringLiteral("expected a whole number of milliseconds "
                                                  "50ms..1h, such as 500ms or 2s, or 0"));
            o.intervalMs = *ms;
        } else if (name == QLatin1String("--timeout")) {
            const auto v = value();
            if (!v)
                return needs(QStringLiteral("a number of milliseconds"));
            const auto n = wholeNumber(v->trimmed(), MaxTimeoutMs);
            if (!n || *n < MinTimeoutMs)
                return invalid(*v, QStringLiteral("expected a whole number of milliseconds "
                                                  "10..10000"));
            o.timeoutMs = int(*n);
        } else if (name == QLatin1String("--out")) {
            const auto v = value();
            if (!v || v->isEmpty())
                return needs(QStringLiteral("a folder"));
            o.outDir = *v;
        } else if (name == QLatin1String("--print")) {
            const auto v = value();
            if (!v)
                return needs(QStringLiteral("csv or jsonl"));
            if (*v == QLatin1String("csv"))
                o.print = PrintMode::Csv;
            else if (*v == QLatin1String("jsonl"))
                o.print = PrintMode::Jsonl;
            else
                return invalid(*v, QStringLiteral("expected csv or jsonl"));
        } else if (name == QLatin1String("--config")) {
            if (!configFile.isEmpty())
                return fail(where() + QStringLiteral("--config may be given once"));
            const auto v = value();
            if (!v || v->isEmpty())
                return needs(QStringLiteral("a file"));
            QFile f(*v);
            if (!f.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the file '%1' given to --config: %2")
                                .arg(*v, f.errorString()));
            QString why;
            const auto lines = configArguments(f.readAll(), &why);
            if (!lines)
                return fail(QStringLiteral("%1: %2").arg(*v, why));
            // Read in place, so that later options on the command line win.
            args.remove(0, i + 1);
            args = *lines + args;
            configEnd = lines->size();
            configFile = *v;
            i = -1;
            continue;
        } else if (isMqttOption(name)) {
            const auto v = isMqttSwitch(name) ? inlineValue : value();
            QString why;
            if (!applyMqttOption(o.mqtt, name, v.value_or(QString()), &why))
                return fail(where() + why);
        } else if (isHttpOption(name)) {
            const auto v = value();
            QString why;
            if (!applyHttpOption(o.http, name, v.value_or(QString()), &why))
                return fail(where() + why);
        } else if (name.startsWith(QLatin1Char('-'))) {
            return fail(where() + QStringLiteral("unknown option '%1'").arg(name));
        } else {
            return fail(where() + QStringLiteral("unexpected argument '%1'").arg(name));
        }
    }
    if (out.help || out.version)
        return out;
    if (!portGiven)
        return fail(QStringLiteral("option --port is required"));
    if (!addressGiven)
        return fail(QStringLiteral("option --address is required"));
    QString why;
    if (!finishMqttConfig(o.mqtt, QSysInfo::machineHostName(), o.port,
                          QProcessEnvironment::systemEnvironment(), &why))
        return fail(why);
    if (!finishHttpConfig(o.http, &why))
        return fail(why);
    return out;
}
