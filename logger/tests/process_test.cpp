// The real quorvel-log on a bus played by the real quorvel-sim, seen from
// outside: workbooks read back by openpyxl, the lines it prints, signals,
// the adapter pulled and given back, a kill and the recovery after it.
#include "testing/programrun.h"
#include "testing/readback.h"
#include "testing/scratch.h"
#include "testing/simrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using simtest::requestTimes;
using simtest::SimProcess;

namespace
{

const QStringList Header{"序号", "时间", "电压", "电流", "功率"};

QString loggerProgram()
{
    return QStringLiteral(QUORVEL_LOG_PROGRAM);
}

// quorvel-log with its stdout and stderr collected line by line.
class Logger : public ProgramRun
{
public:
    explicit Logger(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        setEnvironment(env);
    }
    void start(const QStringList &args) { ProgramRun::start(loggerProgram(), args); }
    bool waitForEvent(const QString &text, int timeoutMs, int count = 1)
    {
        return waitFor([&] { return events(text) >= count; }, timeoutMs);
    }
    // Event lines go to stdout, or to stderr when stdout carries readings.
    int events(const QString &text) const
    {
        const auto has = [&](const QString &l) { return l.contains(text); };
        return int(std::count_if(err().begin(), err().end(), has) +
                   std::count_if(out().begin(), out().end(), has));
    }
    // The --print jsonl lines so far, of one module or of all.
    QList<QJsonObject> readings(int address = 0) const
    {
        QList<QJsonObject> found;
        for (const QString &l : out()) {
            const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
            if (!o.isEmpty() && (address == 0 || o.value("address").toInt() == address))
                found << o;
        }
        return found;
    }
};

QStringList workbooks(const QString &folder, int address)
{
    return QDir(folder).entryList({QStringLiteral("*_地址%1.xlsx").arg(address),
                                   QStringLiteral("*_地址%1 (*).xlsx").arg(address)},
                                  QDir::Files, QDir::Name);
}

// The rows a workbook holds, header checked, as shown texts.
QList<QStringList> rowsOf(const QString &path, QString *error)
{
    const ReadBook book = readBack(path);
    QList<QStringList> rows;
    if (!book.error.isEmpty()) {
        *error = book.error;
        return rows;
    }
    if (book.shownRow(1) != Header)
        *error = QStringLiteral("header ") + book.shownRow(1).join(',');
    for (int r = 2; r <= book.maxRow; ++r)
        rows << book.shownRow(r);
    return rows;
}

// The row a --print jsonl line stands for, as the sheet shows it.
QStringList rowOf(const QJsonObject &o)
{
    const QDateTime t = QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs);
    const auto num = [&](const char *key, const char *unit) {
        return QString::number(o.value(key).toDouble(), 'f', 3) + QString::fromUtf8(unit);
    };
    return {QString::number(o.value("serial").toInt()),
            t.toLocalTime().toString("yyyy-MM-dd  hh:mm:ss"), num("voltage_V", "V"),
            num("current_mA", "mA"), num("power_W", "W")};
}

// Requests the simulator saw for `address`.
int requestsTo(const QString &log, int address)
{
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    int n = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 2 && parts[1].toInt() == address)
            ++n;
    }
    return n;
}

// Arrival times (ms) of the requests the simulator saw, of one address or,
// with 0, of all.
QList<double> steps(const QList<double> &times)
{
    QList<double> out;
    for (qsizetype i = 1; i < times.size(); ++i)
        out << times[i] - times[i - 1];
    return out;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v[v.size() / 2];
}

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_books = m_dir.filePath("books");
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toLocal8Bit());
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }
    QTemporaryDir m_dir;
    QString m_books;
    QProcessEnvironment m_env;
};

} // namespace

// Two modules answer, one is silent: each answering one gets a row per
// reading on the wire, the silent one is counted and gets no workbook, and
// --print jsonl gives exactly the rows. SIGHUP starts new workbooks without
// losing a reading; SIGTERM saves them and ends with status 0.
TEST_F(LoggerTest, ThreeModulesOneSilent)
{
    const QString requests = m_dir.filePath("requests.log");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1-3", "--values", "1:23456,789,4321", "--values",
                           "3:5000,65535,0", "--silent", "2", "--log-requests", requests}));
    Logger logger(m_env);
    logger.start({"--port", sim.slavePath(), "--address", "1-3", "--interval", "300ms", "--out",
                  m_books, "--print", "jsonl"});
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(3).size() >= 3; }, 15000))
        << logger.log().toStdString();
    EXPECT_TRUE(logger.waitForEvent("module 2 lost: no answer", 5000))
        << logger.log().toStdString();
    ::kill(pid_t(logger.process().processId()), SIGHUP);
    ASSERT_TRUE(logger.waitForEvent("module 3: new workbook", 5000)) << logger.log().toStdString();
    const qsizetype before = logger.readings(3).size();
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(3).size() >= before + 3; }, 15000));
    ASSERT_EQ(logger.stop(), 0) << logger.log().toStdString();

    EXPECT_TRUE(workbooks(m_books, 2).isEmpty());
    EXPECT_EQ(logger.events("module 2: 0 good"), 1) << logger.log().toStdString();
    const struct {
        int address;
        QStringList shown;
    } modules[] = {{1, {"23.456V", "0.789mA", "4.321W"}}, {3, {"5.000V", "65.535mA", "0.000W"}}};
    for (const auto &m : modules) {
        const QList<QJsonObject> printed = logger.readings(m.address);
        // The workbooks in the order their readings came.
        QStringList books;
        for (const QJsonObject &o : printed)
            if (!books.contains(o.value("workbook").toString()))
                books << o.value("workbook").toString();
        ASSERT_EQ(books.size(), 2) << m.address;
        QStringList onDisk = workbooks(m_books, m.address), named = books;
        onDisk.sort();
        named.sort();
        EXPECT_EQ(onDisk, named) << m.address;
        // The rows of both workbooks, in order, are the printed readings.
        QList<QStringList> rows;
        QStringList names;
        for (const QString &b : books) {
            QString error;
            const auto r = rowsOf(m_books + '/' + b, &error);
            ASSERT_TRUE(error.isEmpty()) << b.toStdString() << ": " << error.toStdString();
            for (int i = 0; i < r.size(); ++i)
                ASSERT_EQ(r[i][0], QString::number(i + 1)) << b.toStdString();
            rows += r;
            for (int i = 0; i < r.size(); ++i)
                names << b;
        }
        ASSERT_EQ(rows.size(), printed.size()) << m.address;
        for (int i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], rowOf(printed[i])) << m.address << " row " << i;
            EXPECT_EQ(rows[i].mid(2), m.shown) << m.address << " row " << i;
            EXPECT_EQ(printed[i].value("workbook").toString(), names[i]);
        }
        // Every request on the wire got its row: none lost, none made up.
        EXPECT_EQ(rows.size(), requestsTo(requests, m.address)) << m.address;
    }
    // Tried three times before it is backed off.
    EXPECT_GE(requestsTo(requests, 2), 3);
}

// The adapter pulled out (the terminal's far end ends) and given back on
// the same COMn: one line each way, polling resumes by itself, and every
// reading is in the workbooks.
TEST_F(LoggerTest, AdapterPulledAndGivenBack)
{
    auto sim = std::make_unique<SimProcess>();
    sim->process().setProcessEnvironment(m_env);
    ASSERT_TRUE(sim->start({"--address", "1,2", "--link", "COM7"}));
    Logger logger(m_env);
    logger.start({"--port", "COM7", "--address", "1,2", "--interval", "200ms", "--out", m_books,
                  "--print", "jsonl"});
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(2).size() >= 3; }, 15000))
        << logger.log().toStdString();
    // The start line says how COM7 named the terminal.
    EXPECT_EQ(logger.events("start: port COM7 (" + QFileInfo(sim->slavePath()).canonicalFilePath() +
                            ", by the ports-folder link "),
              1)
        << logger.log().toStdString();
    ASSERT_TRUE(sim->stop());
    sim.reset();
    ASSERT_TRUE(logger.waitForEvent("port lost", 5000)) << logger.log().toStdString();
    const qsizetype before = logger.readings().size();
    // A while without the adapter: no spinning, no second line.
    QTest::qWait(1500);
    logger.collect();
    EXPECT_EQ(logger.events("port lost"), 1);
    EXPECT_EQ(logger.readings().size(), before);

    SimProcess again;
    again.process().setProcessEnvironment(m_env);
    ASSERT_TRUE(again.start({"--address", "1,2", "--link", "COM7"}));
    ASSERT_TRUE(logger.waitForEvent("port back", 10000)) << logger.log().toStdString();
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings().size() >= before + 6; }, 15000))
        << logger.log().toStdString();
    ASSERT_EQ(logger.stop(SIGINT), 0) << logger.log().toStdString();
    EXPECT_EQ(logger.events("port lost"), 1);
    EXPECT_EQ(logger.events("port back"), 1);

    for (int address : {1, 2}) {
        const QStringList books = workbooks(m_books, address);
        ASSERT_EQ(books.size(), 1);
        QString error;
        const auto rows = rowsOf(m_books + '/' + books[0], &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const QList<QJsonObject> printed = logger.readings(address);
        ASSERT_EQ(rows.size(), printed.size());
        for (int i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], rowOf(printed[i]));
    }
}

// Two modules answer and three are silent: the silent ones are backed off
// and tried in turn, so that the live ones keep the interval on the wire.
// The bus then comes back with all five answering: the silent ones are
// read again within 10 s and are at full rate from then on.
TEST_F(LoggerTest, SilentModulesDoNotSlowTheLiveOnes)
{
    const QString silentLog = m_dir.filePath("silent.log");
    auto sim = std::make_unique<SimProcess>();
    sim->process().setProcessEnvironment(m_env);
    ASSERT_TRUE(sim->start(
        {"--address", "1-5", "--silent", "3-5", "--link", "COM7", "--log-requests", silentLog}));
    Logger logger(m_env);
    logger.start({"--port", "COM7", "--address", "1-5", "--interval", "500ms", "--out", m_books,
                  "--print", "jsonl"});
    ASSERT_TRUE(logger.waitFor([&] { return requestTimes(silentLog, 2).size() >= 16; }, 20000))
        << logger.log().toStdString();
    for (int address : {3, 4, 5})
        EXPECT_EQ(logger.events(QStringLiteral("module %1 lost: no answer").arg(address)), 1)
            << logger.log().toStdString();
    for (int address : {1, 2}) {
        const QList<double> gaps = steps(requestTimes(silentLog, address));
        const auto near = std::count_if(gaps.begin(), gaps.end(),
                                        [](double g) { return std::abs(g - 500) <= 25; });
        EXPECT_NEAR(median(gaps), 500, 5) << address;
        EXPECT_GE(double(near), 0.8 * double(gaps.size())) << address;
    }
    // Each silent module was tried less often than every cycle.
    for (int address : {3, 4, 5})
        EXPECT_LT(requestTimes(silentLog, address).size(), requestTimes(silentLog, 1).size() / 2)
            << address;

    ASSERT_TRUE(sim->stop());
    sim.reset();
    ASSERT_TRUE(logger.waitForEvent("port lost", 5000)) << logger.log().toStdString();
    const QString liveLog = m_dir.filePath("live.log");
    SimProcess again;
    again.process().setProcessEnvironment(m_env);
    ASSERT_TRUE(again.start({"--address", "1-5", "--link", "COM7", "--log-requests", liveLog}));
    ASSERT_TRUE(logger.waitForEvent("port back", 10000)) << logger.log().toStdString();
    QElapsedTimer sinceBack;
    sinceBack.start();
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(5).size() >= 1; }, 12000))
        << logger.log().toStdString();
    EXPECT_LE(sinceBack.elapsed(), 10500);
    const qsizetype first = requestTimes(liveLog, 5).size();
    ASSERT_TRUE(logger.waitFor([&] { return requestTimes(liveLog, 5).size() >= first + 4; }, 5000))
        << logger.log().toStdString();
    const QList<double> back = steps(requestTimes(liveLog, 5).mid(first - 1));
    EXPECT_NEAR(median(back), 500, 25);
    ASSERT_EQ(logger.stop(), 0) << logger.log().toStdString();
    for (int address : {3, 4, 5})
        EXPECT_EQ(logger.events(QStringLiteral("module %1 back").arg(address)), 1)
            << logger.log().toStdString();
}

// --interval 0: each cycle starts as soon as the last one has ended, so the
// first module is asked again one exchange after the last, as on the wire
// between any two modules.
TEST_F(LoggerTest, IntervalZeroPollsBackToBack)
{
    const QString log = m_dir.filePath("requests.log");
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1-4", "--line-baud", "9600", "--log-requests", log}));
    Logger logger(m_env);
    logger.start({"--port", sim.slavePath(), "--address", "1-4", "--interval", "0", "--out",
                  m_books, "--print", "jsonl"});
    ASSERT_TRUE(logger.waitFor([&] { return requestTimes(log, 4).size() >= 40; }, 20000))
        << logger.log().toStdString();
    ASSERT_EQ(logger.stop(), 0) << logger.log().toStdString();
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QList<double> within, between;
    double last = -1;
    int lastAddress = 0;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() != 2)
            continue;
        const double t = parts[0].toDouble();
        const int address = parts[1].toInt();
        if (last >= 0)
            (address == 1 && lastAddress == 4 ? between : within) << t - last;
        last = t;
        lastAddress = address;
    }
    ASSERT_GE(between.size(), 30);
    // 23 bytes and 3.5 characters of silence at 9600 baud: 27.6 ms. Without
    // the silence a request would follow its reply within a millisecond.
    EXPECT_GT(median(within), 23.96 + 3.0);
    EXPECT_LT(median(within), 27.6 * 1.2);
    EXPECT_LT(median(between), median(within) * 1.2);
    EXPECT_EQ(logger.events("the longest, 0 missed"), 1) << logger.log().toStdString();
}

// Standard output closed by its reader, as `quorvel-log --print jsonl |
// head -n 1` does: the logger ends as on SIGTERM, with every workbook saved
// and status 0, and says why once on standard error.
TEST_F(LoggerTest, ClosedOutputEndsAsOnSigterm)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1,2"}));
    QProcess head;
    QProcess logger;
    logger.setProcessEnvironment(m_env);
    logger.setStandardOutputProcess(&head);
    head.start("head", {"-n", "1"});
    logger.start(loggerProgram(), {"--port", sim.slavePath(), "--address", "1,2", "--interval",
                                   "100ms", "--out", m_books, "--print", "jsonl"});
    ASSERT_TRUE(logger.waitForFinished(15000)) << "still running after head ended";
    ASSERT_TRUE(head.waitForFinished(5000));
    const QStringList err = QString::fromUtf8(logger.readAllStandardError()).split('\n');
    const QString log = err.join('\n');
    EXPECT_EQ(logger.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(logger.exitCode(), 0) << log.toStdString();
    const QList<QByteArray> out = head.readAllStandardOutput().split('\n');
    ASSERT_EQ(out.size(), 2); // one line and its end
    EXPECT_EQ(QJsonDocument::fromJson(out[0]).object().value("address").toInt(), 1);
    EXPECT_EQ(err.filter("standard output").size(), 1) << log.toStdString();
    EXPECT_EQ(err.filter("stop: every workbook saved").size(), 1) << log.toStdString();
    for (int address : {1, 2}) {
        const QStringList books = workbooks(m_books, address);
        ASSERT_EQ(books.size(), 1) << log.toStdString();
        QString error;
        const auto rows = rowsOf(m_books + '/' + books[0], &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_GE(rows.size(), 1);
        EXPECT_EQ(err.filter(QStringLiteral("module %1: saved").arg(address)).size(), 1);
    }
}

// Killed with SIGKILL: the next start rebuilds every module's workbook
// from its journal, holding every reading that was printed.
TEST_F(LoggerTest, SigkillThenRecovery)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "4,5", "--values", "5:1000,2000,3000"}));
    QList<QJsonObject> printed;
    {
        Logger logger(m_env);
        logger.start({"--port", sim.slavePath(), "--address", "4-5", "--interval", "200ms", "--out",
                      m_books, "--print", "jsonl"});
        ASSERT_TRUE(logger.waitFor([&] { return logger.readings(5).size() >= 4; }, 15000))
            << logger.log().toStdString();
        ASSERT_EQ(logger.stop(SIGKILL), -1);
        printed = logger.readings();
    }
    EXPECT_TRUE(workbooks(m_books, 4).isEmpty());
    EXPECT_EQ(QDir(m_books).entryList({"*.journal"}, QDir::Files | QDir::Hidden).size(), 2);

    Logger again(m_env);
    again.start(
        {"--port", sim.slavePath(), "--address", "4-5", "--out", m_books, "--print", "jsonl"});
    ASSERT_TRUE(again.waitForEvent("recovered", 10000, 2)) << again.log().toStdString();
    ASSERT_TRUE(again.waitFor([&] { return again.readings(5).size() >= 1; }, 10000));
    ASSERT_EQ(again.stop(), 0) << again.log().toStdString();
    EXPECT_TRUE(QDir(m_books).entryList({"*.journal"}, QDir::Files | QDir::Hidden).isEmpty());

    for (int address : {4, 5}) {
        // The first workbook of each module is the recovered one.
        const QStringList books = workbooks(m_books, address);
        ASSERT_EQ(books.size(), 2) << books.join(' ').toStdString();
        QString recovered;
        for (const QJsonObject &o : printed)
            if (o.value("address").toInt() == address)
                recovered = o.value("workbook").toString();
        ASSERT_TRUE(books.contains(recovered)) << recovered.toStdString();
        QString error;
        const auto rows = rowsOf(m_books + '/' + recovered, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        QList<QStringList> want;
        for (const QJsonObject &o : printed)
            if (o.value("address").toInt() == address)
                want << rowOf(o);
        // Every printed reading was in the journal before it was printed.
        ASSERT_GE(rows.size(), want.size());
        EXPECT_EQ(rows.mid(0, want.size()), want);
    }
}

// The recording folder removed under a running logger: the journal is
// written again, and after a kill the recovery has every reading.
TEST_F(LoggerTest, FolderRemovedWhileRecording)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1"}));
    Logger logger(m_env);
    logger.start({"--port", sim.slavePath(), "--address", "1", "--interval", "100ms", "--out",
                  m_books, "--print", "jsonl"});
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(1).size() >= 3; }, 15000))
        << logger.log().toStdString();
    ASSERT_TRUE(QDir(m_books).removeRecursively());
    // The journal is written again, so a kill now still loses nothing.
    ASSERT_TRUE(logger.waitForEvent("journal had vanished", 5000)) << logger.log().toStdString();
    const qsizetype before = logger.readings(1).size();
    ASSERT_TRUE(logger.waitFor([&] { return logger.readings(1).size() >= before + 3; }, 15000));
    ASSERT_EQ(logger.stop(SIGKILL), -1);
    Logger again(m_env);
    again.start({"--port", sim.slavePath(), "--address", "2", "--out", m_books});
    ASSERT_TRUE(again.waitForEvent("recovered", 10000)) << again.log().toStdString();
    ASSERT_EQ(again.stop(), 0) << again.log().toStdString();
    const QStringList books = workbooks(m_books, 1);
    ASSERT_EQ(books.size(), 1) << logger.log().toStdString();
    QString error;
    const auto rows = rowsOf(m_books + '/' + books[0], &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(rows.size(), logger.readings(1).size());
}

// Faults on the line, as the simulator makes them: what a reading needs to
// be recorded, and what makes a module count as lost.
TEST_F(LoggerTest, FaultsOnTheLine)
{
    const struct {
        QStringList fault;
        bool recorded;     // readings come through
        const char *event; // the line for a lost module, if it is lost
    } cases[] = {
        {{"--stray-byte"}, true, nullptr},
        {{"--split", "5", "--gap", "10"}, true, nullptr},
        {{"--garbage", "200"}, true, nullptr},
        {{"--bad-crc"}, false, "module 1 lost: bad replies"},
        {{"--delay", "300"}, false, "module 1 lost: no answer"},
    };
    for (const auto &c : cases) {
        const std::string what = c.fault.join(' ').toStdString();
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.fault)) << what;
        Logger logger(m_env);
        // A late answer must find no exchange under way: it would pass for
        // the answer to the next request.
        logger.start({"--port", sim.slavePath(), "--address", "1", "--interval",
                      c.recorded ? "100ms" : "500ms", "--out", m_books + '/' + c.fault[0].mid(2),
                      "--print", "jsonl"});
        if (c.recorded) {
            EXPECT_TRUE(logger.waitFor([&] { return logger.readings(1).size() >= 5; }, 15000))
                << what << "\n"
                << logger.log().toStdString();
            for (const QJsonObject &o : logger.readings(1))
                EXPECT_EQ(o.value("voltage_V").toDouble(), 12.345) << what;
        } else {
            EXPECT_TRUE(logger.waitForEvent(QString::fromUtf8(c.event), 15000))
                << what << "\n"
                << logger.log().toStdString();
            EXPECT_TRUE(logger.readings().isEmpty()) << what;
        }
        EXPECT_EQ(logger.stop(), 0) << what;
    }
}

// Bad options are refused before anything opens: status 2 and a message
// naming the option.
TEST_F(LoggerTest, BadOptionsRefused)
{
    const struct {
        QStringList args;
        const char *named;
    } cases[] = {
        {{"--address", "1"}, "--port"},
        {{"--port", "/dev/null"}, "--address"},
        {{"--port", "/dev/null", "--address", "1,300"}, "--address"},
        {{"--port", "/dev/null", "--address", "1", "--baud", "1000"}, "--baud"},
        {{"--port", "/dev/null", "--address", "1", "--interval", "10ms"}, "--interval"},
        {{"--port", "/dev/null", "--address", "1", "--print", "yaml"}, "--print"},
        {{"--port", "/dev/null", "--address", "1", "--verbose"}, "--verbose"},
        {{"--port", "--address", "1"}, "option --port needs a port"},
    };
    for (const auto &c : cases) {
        Logger logger(m_env);
        logger.start(c.args + QStringList{"--out", m_books});
        EXPECT_EQ(logger.finished(), 2) << c.args.join(' ').toStdString();
        ASSERT_FALSE(logger.err().isEmpty());
        EXPECT_TRUE(logger.err()[0].contains(QString::fromUtf8(c.named)))
            << logger.err()[0].toStdString();
    }
    EXPECT_FALSE(QFile::exists(m_books));

    // A service's configuration: a FIFO is not waited on, and a help line
    // does not end the service "successfully".
    QTemporaryDir dir;
    const QString fifo = dir.filePath("log-a.conf");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString helpLine = dir.filePath("log-b.conf");
    ASSERT_TRUE(writeFile(helpLine, "port /dev/null\naddress 1\nhelp\n"));
    const struct {
        QString config;
        QString said;
    } configs[] = {
        {fifo, "option --config: cannot read '" + fifo + "': not a regular file but a FIFO"},
        {helpLine, helpLine + ":3: 'help' is not a configuration key"},
    };
    for (const auto &c : configs) {
        Logger logger(m_env);
        logger.start({"--config", c.config, "--out", m_books});
        EXPECT_EQ(logger.finished(), 2) << c.config.toStdString();
        ASSERT_EQ(logger.err().size(), 2) << logger.err().join('|').toStdString();
        EXPECT_TRUE(logger.err()[0].contains(c.said)) << logger.err()[0].toStdString();
        EXPECT_TRUE(logger.out().isEmpty()) << logger.out().join('|').toStdString();
    }
    EXPECT_FALSE(QFile::exists(m_books));

    Logger help(m_env);
    help.start({"--help"});
    EXPECT_EQ(help.finished(), 0);
}

// A port that cannot be opened at start: each reason its own line, and a
// status that is not 0.
TEST_F(LoggerTest, OpenFailuresToldApart)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({}));
    const struct {
        const char *what;
        QString port;
        const char *says;
    } cases[] = {
        {"no such device", m_dir.filePath("ttyUSB9"), "no such device"},
        {"unmapped COMn", "COM9", "no such device"},
    };
    for (const auto &c : cases) {
        Logger logger(m_env);
        logger.start({"--port", c.port, "--address", "1", "--out", m_books});
        EXPECT_EQ(logger.finished(), 1) << c.what;
        ASSERT_EQ(logger.err().size(), 1) << logger.log().toStdString();
        EXPECT_TRUE(logger.err()[0].contains(QString::fromUtf8(c.says)))
            << logger.err()[0].toStdString();
    }

    // In use by another program.
    Logger holder(m_env);
    holder.start({"--port", sim.slavePath(), "--address", "1", "--out", m_books});
    ASSERT_TRUE(holder.waitForEvent("start:", 10000)) << holder.log().toStdString();
    Logger second(m_env);
    second.start({"--port", sim.slavePath(), "--address", "1", "--out", m_books});
    EXPECT_EQ(second.finished(), 1);
    ASSERT_FALSE(second.err().isEmpty());
    EXPECT_TRUE(second.err().last().contains("in use by another program"))
        << second.log().toStdString();
    EXPECT_EQ(holder.stop(), 0);

    // A device policy refuses the device whatever its rights: the line names
    // the policy, not a group.
    {
        QProcessEnvironment env = m_env;
        env.insert("LD_PRELOAD", QStringLiteral(QUORVEL_FSSHIM));
        env.insert("QUORVEL_OPEN_EPERM", sim.slavePath());
        // A sanitizer build wants its runtime first; the shim only wraps a
        // few calls.
        env.insert("ASAN_OPTIONS",
                   env.value("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
        Logger policed(env);
        policed.start({"--port", sim.slavePath(), "--address", "1", "--out", m_books});
        EXPECT_EQ(policed.finished(), 1);
        ASSERT_FALSE(policed.err().isEmpty()) << policed.log().toStdString();
        const QString line = policed.err().last();
        EXPECT_TRUE(line.contains("operation not permitted")) << line.toStdString();
        EXPECT_TRUE(line.contains("device policy")) << line.toStdString();
        EXPECT_FALSE(line.contains("dialout")) << line.toStdString();
    }

    // No rights on the device. Needs a user without them.
    if (geteuid() == 0 && QFile::exists("/usr/bin/setpriv")) {
        const QString out = m_dir.filePath("open");
        ASSERT_TRUE(QDir().mkpath(out));
        // The scratch folder is the test's own; the other user only needs
        // to reach the recording folder.
        QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7755));
        QFile::setPermissions(out, QFileDevice::Permissions(0x7777));
        Logger nobody(m_env);
        nobody.process().setProgram("/usr/bin/setpriv");
        nobody.process().setArguments({"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                       loggerProgram(), "--port", sim.slavePath(), "--address", "1",
                                       "--out", out});
        nobody.process().start();
        EXPECT_EQ(nobody.finished(), 1);
        ASSERT_FALSE(nobody.err().isEmpty()) << nobody.log().toStdString();
        // A terminal is not a dialout device: what stands in the way is its
        // owner-only mode, and the line says so.
        const QString line = nobody.err().last();
        EXPECT_TRUE(line.contains("permission denied: " + sim.slavePath() + " is c"))
            << line.toStdString();
        EXPECT_TRUE(line.contains("only its owner")) << line.toStdString();
        EXPECT_FALSE(line.contains("dialout")) << line.toStdString();
    }
}
