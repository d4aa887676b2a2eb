// Figures of publishing to a broker, each beside its peer in one run, on a
// mosquitto of its own on loopback:
//   latency   from the publish call to delivery at a subscriber, median and
//             p99: through the spool and the publisher's thread, beside a
//             bare libmosquitto client publishing the same messages
//   backlog   a spool of 65533 readings drained after an outage, in messages
//             a second, beside the same number published by a bare client;
//             meanwhile a 500 ms timer on the caller's thread keeps time
// Bounded: fixed counts, each wait with a deadline; traffic to 127.0.0.1 only.
#include "logger/mqtt/core/mqttspool.h"
#include "logger/mqtt/mqttlink.h"
#include "testing/brokertest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mosquitto.h>
#include <mutex>
#include <vector>

using namespace brokertest;

namespace
{

// Runs the event loop itself until pred() holds, so that timers on this
// thread fire on time while it waits.
bool runUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (pred())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(5);
    if (!pred())
        loop.exec();
    return pred();
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A subscriber on its own client thread that notes when each seq arrives.
class Listener
{
public:
    explicit Listener(int port, const char *topic, size_t expect) : m_arrived(expect + 1, 0)
    {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(m_mosq, &Listener::onMessage);
        m_topic = topic;
        mosquitto_connect_callback_set(m_mosq, [](mosquitto *m, void *self, int) {
            mosquitto_subscribe(m, nullptr, static_cast<Listener *>(self)->m_topic, 1);
        });
        mosquitto_subscribe_callback_set(m_mosq,
                                         [](mosquitto *, void *self, int, int, const int *) {
                                             static_cast<Listener *>(self)->m_subscribed = true;
                                         });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Listener()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool subscribed() const { return m_subscribed; }
    size_t count() const { return m_count; }
    qint64 arrivedNs(size_t seq) const { return m_arrived[seq]; }

private:
    static void onMessage(mosquitto *, void *self, const mosquitto_message *msg)
    {
        auto *l = static_cast<Listener *>(self);
        const qint64 t = nowNs();
        const QByteArray p(static_cast<const char *>(msg->payload), msg->payloadlen);
        const int at = p.indexOf("\"seq\":");
        if (at < 0)
            return;
        const size_t seq = size_t(p.mid(at + 6).split(',').value(0).toLongLong());
        if (seq < l->m_arrived.size() && l->m_arrived[seq] == 0) {
            l->m_arrived[seq] = t;
            ++l->m_count;
        }
    }
    mosquitto *m_mosq = nullptr;
    const char *m_topic = nullptr;
    std::vector<qint64> m_arrived;
    std::atomic<size_t> m_count = 0;
    std::atomic<bool> m_subscribed = false;
};

LoggedReading reading(qint64 seq)
{
    LoggedReading r;
    r.time = QDateTime::currentDateTime();
    r.address = 1;
    r.raw[0] = 12345;
    r.raw[1] = 678;
    r.raw[2] = 910;
    r.seq = seq;
    r.run = QStringLiteral("bench");
    r.workbook = QStringLiteral("2026-12-24_08时40分23秒_地址1.xlsx");
    r.serial = int(seq);
    return r;
}

struct Spread {
    double median = 0, p99 = 0;
};

Spread spread(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    return {rank(0.5), rank(0.99)};
}

MqttConfig config(int port, const QString &prefix, const QString &spoolDir)
{
    MqttConfig c;
    QString error;
    applyMqttOption(c, "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(port), &error);
    applyMqttOption(c, "--mqtt-prefix", prefix, &error);
    applyMqttOption(c, "--mqtt-spool", spoolDir, &error);
    finishMqttConfig(c, "bench", prefix, QProcessEnvironment(), &error);
    return c;
}

// A bare client that publishes count messages of this payload QoS 1 as fast
// as its window lets it; returns the seconds to the last delivery, or -1.
double bareBurst(int port, Listener &listener, int count, std::vector<qint64> *sentNs, int pauseUs)
{
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, 512);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return -1;
    mosquitto_loop_start(m);
    const qint64 t0 = nowNs();
    for (int seq = 1; seq <= count; ++seq) {
        const QByteArray p = readingPayload(reading(seq));
        if (sentNs)
            (*sentNs)[size_t(seq)] = nowNs();
        mosquitto_publish(m, nullptr, "bare/1/reading", int(p.size()), p.constData(), 1, false);
        if (pauseUs)
            QThread::usleep(pauseUs);
    }
    waitUntil([&] { return listener.count() >= size_t(count); }, 120000);
    const double s = double(nowNs() - t0) / 1e9;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return listener.count() >= size_t(count) ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    mosquitto_lib_init();
    QTemporaryDir dir;
    Broker broker;
    if (!broker.start(dir.path())) {
        std::fprintf(stderr, "cannot start mosquitto\n");
        return 1;
    }
    const int port = broker.port();

    // --- latency: 2000 readings, one every 2 ms ---------------------------
    constexpr int LatencyCount = 2000;
    std::vector<double> viaLink, viaBare;
    {
        Listener l(port, "lat/1/reading", LatencyCount);
        waitUntil([&] { return l.subscribed(); }, 10000);
        MqttLink link(config(port, "lat", dir.filePath("lat")));
        QString error;
        link.start(QString(), &error);
        waitUntil([&] { return false; }, 300); // connected
        std::vector<qint64> sent(LatencyCount + 1, 0);
        for (int seq = 1; seq <= LatencyCount; ++seq) {
            sent[size_t(seq)] = nowNs();
            link.submit(reading(seq));
            QThread::usleep(2000);
        }
        waitUntil([&] { return l.count() >= LatencyCount; }, 30000);
        for (int seq = 1; seq <= LatencyCount; ++seq)
            if (l.arrivedNs(size_t(seq)))
                viaLink.push_back(double(l.arrivedNs(size_t(seq)) - sent[size_t(seq)]) / 1e6);
        link.stop();
    }
    {
        Listener l(port, "bare/1/reading", LatencyCount);
        waitUntil([&] { return l.subscribed(); }, 10000);
        std::vector<qint64> sent(LatencyCount + 1, 0);
        bareBurst(port, l, LatencyCount, &sent, 2000);
        for (int seq = 1; seq <= LatencyCount; ++seq)
            if (l.arrivedNs(size_t(seq)))
                viaBare.push_back(double(l.arrivedNs(size_t(seq)) - sent[size_t(seq)]) / 1e6);
    }
    const Spread a = spread(viaLink), b = spread(viaBare);
    std::printf("latency, publish call to delivery, %d readings 2 ms apart (ms)\n", LatencyCount);
    std::printf("  %-28s median %7.3f   p99 %7.3f   delivered %zu\n", "quorvel spool + publisher",
                a.median, a.p99, viaLink.size());
    std::printf("  %-28s median %7.3f   p99 %7.3f   delivered %zu\n", "bare libmosquitto client",
                b.median, b.p99, viaBare.size());

    // --- backlog: 65533 readings spooled during an outage -----------------
    constexpr int Backlog = 65533;
    const QString spoolDir = dir.filePath("backlog");
    QDir().mkpath(spoolDir);
    const MqttConfig c = config(port, "back", spoolDir);
    {
        MqttSpool spool;
        QString error;
        spool.open(QDir(spoolDir).filePath(MqttLink::spoolFileName(c)), c.spoolCap, &error);
        const QByteArray topic = readingTopic(c.prefix, 1).toUtf8();
        for (int seq = 1; seq <= Backlog; ++seq)
            spool.append(topic, readingPayload(reading(seq)));
    }
    double drainS = -1;
    std::vector<double> ticks;
    {
        Listener l(port, "back/1/reading", Backlog);
        waitUntil([&] { return l.subscribed(); }, 10000);
        MqttLink link(c);
        QElapsedTimer tickClock;
        QTimer poll;
        poll.setTimerType(Qt::PreciseTimer);
        qint64 last = -1;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const qint64 t = tickClock.nsecsElapsed();
            if (last >= 0)
                ticks.push_back(double(t - last) / 1e6);
            last = t;
        });
        const qint64 t0 = nowNs();
        QString error;
        link.start(QString(), &error); // opens the spool; the drain runs on the link's thread
        tickClock.start();
        poll.start(500);
        runUntil([&] { return l.count() >= Backlog; }, 120000);
        if (l.count() >= Backlog)
            drainS = double(nowNs() - t0) / 1e9;
        // A few more ticks after the drain, so short drains still show the cadence.
        runUntil([&] { return ticks.size() >= 10; }, 10000);
        link.stop();
    }
    double bareS = -1;
    {
        Listener l(port, "bare/1/reading", Backlog);
        waitUntil([&] { return l.subscribed(); }, 10000);
        bareS = bareBurst(port, l, Backlog, nullptr, 0);
    }
    const Spread t = spread(ticks);
    std::printf("backlog of %d readings after an outage, to delivery of the last\n", Backlog);
    std::printf("  %-28s %8.0f msg/s  (%.2f s)\n", "quorvel spool + publisher",
                drainS > 0 ? Backlog / drainS : 0.0, drainS);
    std::printf("  %-28s %8.0f msg/s  (%.2f s)\n", "bare libmosquitto client",
                bareS > 0 ? Backlog / bareS : 0.0, bareS);
    std::printf("  500 ms timer on the caller's thread meanwhile: median %.2f ms, p99 %.2f ms, "
                "%zu ticks\n",
                t.median, t.p99, ticks.size());
    broker.stop();
    return 0;
}
