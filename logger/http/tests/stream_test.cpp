// The event stream of the biggest bench the logger serves: 247 modules, each
// with the page's whole trend (ten minutes at a point a second), handed to
// the real server as the bus cycle hands readings over, and read by real
// clients on loopback. The snapshot is megabytes; a client that reads gets
// all of it and the events after it, and the lag a stalled client is
// allowed counts only what follows its snapshot.
#include "logger/http/core/pagestate.h"
#include "logger/http/httpserver.h"
#include "testing/waituntil.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int Modules = 247;
constexpr int Points = int(PageState::TrendMs / PageState::TrendStepMs);
constexpr qint64 Budget = HttpServer::Limits().streamBuffer;

// A client on a socket of its own: sends one request, takes the chunks of
// the answer apart and splits the body into events as they arrive.
class Client
{
public:
    struct Event {
        QByteArray name;
        QByteArray data;
    };

    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // receiveBuffer > 0: a small window, so that the server's sends stop
    // soon once this client stops reading.
    bool open(quint16 port, const QByteArray &target, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        const QByteArray request = "GET " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                                   "\r\n\r\n";
        return ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
               request.size();
    }

    // Reads until done() holds, the server ends the connection or
    // timeoutMs passes; returns done().
    bool readUntil(const std::function<bool()> &done, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!done() && !m_closed && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::min<qint64>(deadline.remainingTime(), 100))) <= 0)
                continue;
            char buf[1 << 16];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            m_raw.append(buf, n);
            m_received += n;
            parse();
        }
        return done();
    }

    int status() const { return m_status; }
    const std::vector<Event> &events() const { return m_events; }
    // The server closed or reset the connection, and whether it ended the
    // chunked body first (a stream told to end) or not (a client dropped).
    bool closed() const { return m_closed; }
    bool ended() const { return m_ended; }
    qint64 received() const { return m_received; }
    // The reading events seen so far, and the highest seq among them.
    int readings() const { return m_readings; }
    qint64 lastSeq() const { return m_lastSeq; }
    // Everything the events of the given name carried.
    qint64 bytesOf(const QByteArray &name) const
    {
        qint64 n = 0;
        for (const Event &e : m_events)
            n += e.name == name ? e.data.size() : 0;
        return n;
    }

private:
    void parse()
    {
        if (m_status == 0) {
            const qsizetype end = m_raw.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = m_raw.left(end);
            m_status = head.mid(9, 3).toInt();
            m_chunked = head.toLower().contains("transfer-encoding: chunked");
            m_raw.remove(0, end + 4);
        }
        if (!m_chunked) {
            m_body += m_raw;
            m_raw.clear();
        }
        // Megabytes arrive for the snapshot: each part is cut off once, and
        // the body searched only where it grew.
        qsizetype at = 0;
        while (m_chunked && !m_ended) {
            const qsizetype line = m_raw.indexOf("\r\n", at);
            if (line < 0)
                break;
            bool ok = false;
            const qsizetype size = m_raw.mid(at, line - at).toLongLong(&ok, 16);
            if (!ok || m_raw.size() < line + 2 + size + 2)
                break;
            m_body.append(m_raw.constData() + line + 2, size);
            at = line + 2 + size + 2;
            m_ended = size == 0;
        }
        m_raw.remove(0, at);
        qsizetype from = 0;
        for (qsizetype end; (end = m_body.indexOf("\n\n", std::max(from, m_searched))) >= 0;) {
            Event e;
            for (const QByteArray &l : m_body.mid(from, end - from).split('\n')) {
                if (l.startsWith("event: "))
                    e.name = l.mid(7);
                else if (l.startsWith("data: "))
                    e.data = l.mid(6);
            }
            from = end + 2;
            if (e.name.isEmpty())
                continue; // a comment or the retry line
            if (e.name == "reading") {
                // Tens of thousands of them: the seq is looked up, not parsed.
                ++m_readings;
                const qsizetype seq = e.data.indexOf("\"seq\":");
                if (seq >= 0)
                    m_lastSeq =
                        std::max(m_lastSeq, e.data.mid(seq + 6, 12).split(',')[0].toLongLong());
            }
            m_events.push_back(std::move(e));
        }
        m_body.remove(0, from);
        m_searched = std::max<qsizetype>(0, m_body.size() - 1);
    }

    int m_fd = -1;
    QByteArray m_raw, m_body;
    qsizetype m_searched = 0; // the body holds no event's end before here
    int m_status = 0;
    bool m_chunked = false;
    bool m_closed = false;
    bool m_ended = false;
    qint64 m_received = 0;
    int m_readings = 0;
    qint64 m_lastSeq = 0;
    std::vector<Event> m_events;
};

// What the bus would have read: module a's reading number seq, a second
// after the one before it.
LoggedReading reading(const QDateTime &first, int address, int seq)
{
    LoggedReading r;
    r.time = first.addMSecs(qint64(seq - 1) * PageState::TrendStepMs);
    r.address = address;
    r.raw = {uint16_t(12000 + address), uint16_t(seq % 1000), uint16_t(1000 + seq)};
    r.serial = seq;
    r.workbook = QStringLiteral("2027-01-04_08时00分00秒_地址%1.xlsx").arg(address);
    r.seq = seq;
    r.run = QStringLiteral("run-1");
    return r;
}

class BigBench : public testing::Test
{
protected:
    void SetUp() override
    {
        HttpConfig config;
        config.listen = ListenAddress{QStringLiteral("127.0.0.1"), 0, true};
        // Never idle long enough to be timed out: a client dropped here is
        // dropped for its lag alone.
        HttpServer::Limits limits;
        limits.idleSeconds = 600;
        m_server = std::make_unique<HttpServer>(config, m_books.path(), limits);
        QString error, warning;
        ASSERT_TRUE(m_server->start(&error, &warning)) << error.toStdString();
        m_port = quint16(QUrl(m_server->url()).port());

        // Ten minutes of readings that end now, handed over a second at a time.
        m_first =
            QDateTime::currentDateTime().addMSecs(-qint64(Points - 1) * PageState::TrendStepMs);
        BusHealth health;
        health.port = QStringLiteral("COM1");
        health.portOpen = true;
        health.intervalMs = 1000;
        for (int a = 1; a <= Modules; ++a)
            health.modules.push_back({a, quint64(Points), 0, 0, true, false, {}, {}, {}});
        for (int seq = 1; seq <= Points; ++seq) {
            for (int a = 1; a <= Modules; ++a)
                m_server->addReading(reading(m_first, a, seq));
            if (seq == Points)
                m_server->setHealth(health);
            m_server->flush();
        }
        m_seq = Points;
        // The health comes with the last second's readings: once a snapshot
        // has it, the server has them all.
        ASSERT_TRUE(waitUntil([&] { return modulesServed() == Modules; }, 20000));
    }

    int modulesServed()
    {
        Client api;
        if (!api.open(m_port, "/events"))
            return -1;
        api.readUntil([&] { return !api.events().empty(); }, 5000);
        if (api.events().empty())
            return -1;
        const QJsonObject snap = QJsonDocument::fromJson(api.events()[0].data).object();
        return int(snap.value("health").toObject().value("modules").toArray().size());
    }

    // One cycle of every module, a second after the last one; the live
    // readings handed over so far.
    int cycle()
    {
        ++m_seq;
        for (int a = 1; a <= Modules; ++a)
            m_server->addReading(reading(m_first, a, int(m_seq)));
        m_server->flush();
        m_live += Modules;
        return m_live;
    }

    QTemporaryDir m_books;
    std::unique_ptr<HttpServer> m_server;
    quint16 m_port = 0;
    QDateTime m_first;
    qint64 m_seq = 0;
    int m_live = 0;
};

// Every module, every point, as fed; then the events that follow.
TEST_F(BigBench, AReaderGetsTheWholeSnapshotThenLiveEvents)
{
    Client reader;
    ASSERT_TRUE(reader.open(m_port, "/events"));
    ASSERT_TRUE(reader.readUntil([&] { return !reader.events().empty(); }, 20000))
        << reader.received() << " bytes, closed " << reader.closed();
    EXPECT_EQ(reader.status(), 200);
    const Client::Event &snapshot = reader.events()[0];
    ASSERT_EQ(snapshot.name, "snapshot");
    EXPECT_GT(snapshot.data.size(), 8 * Budget);
    QJsonParseError error{};
    const QJsonObject snap = QJsonDocument::fromJson(snapshot.data, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_EQ(snap["run"].toString(), "run-1");
    EXPECT_EQ(snap["health"].toObject()["modules"].toArray().size(), Modules);
    const QJsonObject trend = snap["trend"].toObject();
    ASSERT_EQ(trend.size(), Modules);
    for (int a = 1; a <= Modules; ++a) {
        const QJsonArray points = trend[QString::number(a)].toArray();
        ASSERT_EQ(points.size(), Points) << "module " << a;
        for (int i : {0, Points / 2, Points - 1}) {
            const LoggedReading fed = reading(m_first, a, i + 1);
            const QJsonArray p = points[i].toArray();
            EXPECT_EQ(p[0].toInteger(), fed.time.toMSecsSinceEpoch()) << a << " " << i;
            EXPECT_EQ(p[1].toInt(), fed.raw[0]);
            EXPECT_EQ(p[2].toInt(), fed.raw[1]);
            EXPECT_EQ(p[3].toInt(), fed.raw[2]);
        }
    }
    // Live: each cycle's readings, every module's, after the snapshot.
    for (int i = 0; i < 3; ++i) {
        const int live = cycle();
        ASSERT_TRUE(reader.readUntil([&] { return reader.readings() >= live; }, 10000))
            << reader.readings() << " of " << live;
    }
    EXPECT_EQ(reader.readings(), 3 * Modules);
    EXPECT_EQ(reader.lastSeq(), Points + 3);
    EXPECT_FALSE(reader.closed());
}

// A client that stops reading: its unread snapshot is not held against
// it, nor are events within the lag allowed; more than that after its
// snapshot, and it is dropped, while a reader beside it goes on.
TEST_F(BigBench, AStalledClientIsDroppedOnlyForWhatFollowsItsSnapshot)
{
    Client reader, sleeper;
    ASSERT_TRUE(reader.open(m_port, "/events"));
    ASSERT_TRUE(sleeper.open(m_port, "/events", 4096));
    ASSERT_TRUE(reader.readUntil([&] { return !reader.events().empty(); }, 20000));
    const qint64 snapshot = reader.events()[0].data.size();
    ASSERT_GT(snapshot, 8 * Budget);

    // Half the lag allowed, written while the sleeper has not read its
    // snapshot: kept for it.
    const auto feed = [&](qint64 bytes) {
        const qint64 from = reader.bytesOf("reading");
        while (reader.bytesOf("reading") - from < bytes) {
            const int live = cycle();
            if (!reader.readUntil([&] { return reader.readings() >= live; }, 10000))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(feed(Budget / 2));
    const int kept = reader.readings();
    ASSERT_TRUE(sleeper.readUntil([&] { return sleeper.readings() == kept; }, 10000))
        << sleeper.received() << " bytes, closed " << sleeper.closed();
    EXPECT_EQ(sleeper.events()[0].data.size(), snapshot);
    EXPECT_FALSE(sleeper.closed());

    // Asleep again, past the snapshot: many times the lag allowed (and
    // what the sockets between hold) goes by, and it is dropped.
    ASSERT_TRUE(feed(32 * Budget));
    const int last = reader.readings();
    EXPECT_FALSE(sleeper.readUntil([&] { return sleeper.readings() == last; }, 15000));
    EXPECT_TRUE(sleeper.closed());
    EXPECT_FALSE(sleeper.ended()) << "told to end rather than dropped";
    EXPECT_LT(sleeper.readings(), last);
    // What it got before the drop it got in order, none lost in between.
    EXPECT_EQ(sleeper.lastSeq(), Points + (sleeper.readings() + Modules - 1) / Modules);
    // The reader was never held back by it.
    const int after = cycle();
    EXPECT_TRUE(reader.readUntil([&] { return reader.readings() == after; }, 10000));
    EXPECT_FALSE(reader.closed());
}

} // namespace
