// Whole exchanges through the real window: the simulated module (or, for the
// replies no well-behaved module gives, a scripted far end) on a
// pseudo-terminal linked as COM1, the real port layer and real widgets.

#include "app/frmmain.h"
#include "app/textbox/textbox.h"
#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"
#include "testing/portsfolder.h"
#include "testing/printto.h"
#include "testing/simrunner.h"
#include "testing/waituntil.h"
#include "testing/windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Characters that are not hex digits are skipped by fromHex, so spaced text works: "01 83 02"
// gives three bytes.
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// In the form hexText gives, upper-case pairs each followed by a space, so the trailing space
// counts in comparisons: 8 bytes make 24 characters.
const QString Poll1Hex = QStringLiteral("01 03 00 00 00 05 85 C9 ");
// Byte count 0A means five registers: 3039 is 12345, 007B is 123, 04D2 is 1234, and the last two
// are zero. With the three header bytes and the CRC pair that makes 15 bytes.
const char *const Reply1 = "01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89";

// A far end that answers every eight-byte request with fixed bytes.
class ScriptedPeer
{
public:
    // Opens the terminal pair and starts watching the master end. Answers are sent from the event
    // loop, so the peer replies only while the test lets events run.
    explicit ScriptedPeer(QByteArray reply) : m_reply(std::move(reply))
    {
        char name[256] = {};
        termios raw{};
        // Raw mode passes each byte through as it is. With usual terminal settings 03, which is in
        // every poll, would act as the interrupt character, and the line would echo requests back
        // to the tool.
        cfmakeraw(&raw);
        if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Without O_NONBLOCK the read loop in onRead would block once the data is used up, and the
        // window shares that thread.
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_path = QString::fromLocal8Bit(name);
        m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onRead(); });
    }
    ~ScriptedPeer()
    {
        // The notifier watches m_master, so it must be gone before that descriptor is closed.
        m_notifier.reset();
        ::close(m_master);
        ::close(m_slave);
    }
    QString slavePath() const { return m_path; }
    // Everything received since the peer was built, over all requests; nothing is ever taken out
    // of it.
    QByteArray received() const { return m_received; }

private:
    // Drains the line first and then answers by count alone: the content of a request is not
    // looked at, so any eight bytes earn the reply.
    void onRead()
    {
        char buf[512];
        ssize_t n;
        while ((n = ::read(m_master, buf, sizeof buf)) > 0) {
            // The same bytes go to two buffers: m_received is the record the tests read, m_pending
            // holds only what has not been answered yet.
            m_received.append(buf, n);
            m_pending.append(buf, n);
        }
        // A request may arrive in pieces or together with the next one. With 11 bytes pending, one
        // reply goes out and 3 bytes wait for the rest; with 16, two replies go out.
        while (m_pending.size() >= 8) {
            m_pending.remove(0, 8);
            // An empty reply makes a silent peer: requests are still recorded and used up, but
            // nothing is written.
            if (!m_reply.isEmpty()) [[maybe_unused]]
                auto w = ::write(m_master, m_reply.constData(), m_reply.size());
        }
    }

    QByteArray m_reply;
    // The tool's end is opened through the path of m_slave; this is the end the peer reads and
    // writes.
    int m_master = -1;
    int m_slave = -1; // held, so the tool may close and reopen the port
    QString m_path;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_received, m_pending;
};

// Puts a far end behind the COM1 link, then opens the window on it. A test uses either
// withSimulator or withPeer; both end in openWindow, so the link exists before the tool opens the
// port.
class Exchange : public WindowFixture
{
protected:
    static QString com1() { return PortsFolder::entry(1); }

    // The simulator as COM1, the window started and the port opened.
    void withSimulator(QStringList args, bool openPort = true)
    {
        // A failed ASSERT in a helper leaves only the helper, not the test that called it, so the
        // test body still runs on after a failed start.
        ASSERT_TRUE(sim.start(args << QStringLiteral("--link") << QStringLiteral("COM1")));
        openWindow(openPort);
    }
    void withPeer(const QByteArray &reply, bool openPort = true)
    {
        // Replacing the peer closes the terminal of the one before, so tests that loop over cases
        // drop the window with w.reset() first.
        peer = std::make_unique<ScriptedPeer>(reply);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(com1()).absolutePath()));
        // QFile::link does not overwrite an existing name, so the link left by an earlier case has
        // to go first.
        QFile::remove(com1());
        ASSERT_TRUE(QFile::link(peer->slavePath(), com1()));
        openWindow(openPort);
    }
    void openWindow(bool openPort)
    {
        rig.open();
        if (openPort) {
            // The click reports failure only through the caption and a message box, so the caption
            // is checked and the collected messages explain a failure.
            w->Command1->click();
            ASSERT_EQ(w->Command1->text(), Caption::PortOpen) << messages.join(' ').toStdString();
        }
    }

    // A text still standing from the last exchange satisfies this at once. To see a second result
    // with the same text, wait for the empty text first: each request empties the box before it is
    // sent.
    bool waitStatus(const QString &text, int timeoutMs = 3000)
    {
        return waitUntil([&] { return w->Message_Show->toPlainText() == text; }, timeoutMs);
    }
    QStringList labels() const
    {
        return {w->AI_SHOW(0)->text(), w->AI_SHOW(1)->text(), w->AI_SHOW(2)->text()};
    }
    // One full poll cycle: started, its reply checked, stopped again.
    QString pollOnce()
    {
        // The click only starts Timer2; the request leaves at its first tick, which then arms
        // Timer1. Hence the two waits: first for the check to be armed, then for it to be over.
        w->Command_OK3->click();
        const bool armed = waitUntil([&] { return w->Timer1->isActive(); });
        // Timer1_Timer stops its timer first but sets the status before it returns to the event
        // loop, so the status is complete by the time this wait sees the timer stopped.
        const bool checked = armed && waitUntil([&] { return !w->Timer1->isActive(); });
        // Stopped only after the check, since ProcessReply fills the labels only while the caption
        // says polling. The button toggles, so this suits polls that are sent: a refused one has
        // already stopped itself, and this click would start polling again.
        w->Command_OK3->click();
        // The placeholder equals no status text, so a check that never came shows up as a failed
        // comparison rather than as an old status.
        return checked ? w->Message_Show->toPlainText() : QStringLiteral("<no check>");
    }

    simtest::SimProcess sim;
    std::unique_ptr<ScriptedPeer> peer;
};

TEST_F(Exchange, PollOfModule1ShowsTheReadings)
{
    withSimulator({});
    w->Command_OK3->click();
    EXPECT_EQ(w->Command_OK3->text(), Caption::Polling);
    ASSERT_TRUE(waitStatus(Msg::CommOk));
    EXPECT_EQ(labels(), (QStringList{"12.345V", "0.123mA", "1.234W"}));
    EXPECT_EQ(w->Text1(0)->toPlainText(), Poll1Hex);
    EXPECT_EQ(w->Text2->toPlainText(), hexText(bytes(Reply1)));
    EXPECT_FALSE(w->Timer1->isActive());

    // Polling goes on: the next tick empties the boxes and the next check
    // fills them again, now with the locale's decimal sign.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Waiting for the empty status proves that a new request has begun; the old CommOk would
    // otherwise pass for the next one. The new locale takes effect because ProcessReply asks for
    // the default QLocale at each reply.
    ASSERT_TRUE(waitStatus(QString()));
    EXPECT_TRUE(w->Text2->toPlainText().isEmpty());
    EXPECT_EQ(w->Text1(0)->toPlainText(), Poll1Hex);
    ASSERT_TRUE(waitStatus(Msg::CommOk));
    EXPECT_EQ(labels(), (QStringList{"12,345V", "0,123mA", "1,234W"}));
    EXPECT_TRUE(messages.isEmpty());
}

// A poll sets its boxes' texts without laying them out or repainting them
// where that would change nothing; each must still end as setting its text
// leaves it: a selection made in it gone, the cursor at the start, and the
// pixels those of setting the text.
TEST_F(Exchange, TheBoxesEndEachPollAsSettingTheirTextsLeavesThem)
{
    withSimulator({});
    const struct {
        const char *name;
        TextBox *box;
        QString text;
    } boxes[] = {{"Text1(0)", w->Text1(0), Poll1Hex},
                 {"Text2", w->Text2, hexText(bytes(Reply1))},
                 {"Message_Show", w->Message_Show, Msg::CommOk}};
    // The first round polls twice with the boxes untouched, the second with a selection made in
    // between, which the second poll must clear.
    for (const bool select : {false, true}) {
        ASSERT_EQ(pollOnce(), Msg::CommOk);
        QList<QImage> before;
        for (const auto &b : boxes) {
            ASSERT_EQ(b.box->toPlainText(), b.text) << b.name;
            before << b.box->grab().toImage();
            if (select) {
                b.box->setSelection(1, 3);
                ASSERT_TRUE(b.box->hasSelectedText()) << b.name;
                // Guards the test itself: if a selection did not change the pixels, the image
                // comparisons below could not notice one left behind.
                ASSERT_NE(b.box->grab().toImage(), before.last()) << b.name;
            }
        }
        // This poll brings the same texts as the one before, which is the case where setting a
        // text changes nothing.
        ASSERT_EQ(pollOnce(), Msg::CommOk);
        for (const auto &b : boxes) {
            const std::string what = std::string(b.name) + (select ? ", selected" : "");
            EXPECT_EQ(b.box->toPlainText(), b.text) << what;
            EXPECT_FALSE(b.box->hasSelectedText()) << what;
            EXPECT_EQ(b.box->cursorPosition(), 0) << what;
            const QImage polled = b.box->grab().toImage();
            // Setting the text by hand gives the reference picture. The box must look the same
            // before and after it, and also as it did before any selection.
            b.box->setPlainText(b.text);
            EXPECT_EQ(b.box->grab().toImage(), polled) << what;
            // b refers to the array element itself, so the pointer difference is its index, and
            // before was filled in the same order.
            EXPECT_EQ(polled, before[&b - boxes]) << what;
        }
    }
}

TEST_F(Exchange, WhatTheSimulatorSends)
{
    const struct {
        QStringList args;
        QString status;
        QStringList labels;
    } cases[] = {
        {{"--values", "0,65535,40000"}, Msg::CommOk, {"0.000V", "65.535mA", "40.000W"}},
        {{"--bad-crc"}, Msg::CommError, {"", "", ""}},
        {{"--split", "3", "--gap", "60"}, Msg::CommOk, {"12.345V", "0.123mA", "1.234W"}},
        // Seven bytes by the check: a one-register length, but not a reply.
        {{"--split", "2", "--gap", "1000"}, Msg::CommError, {"", "", ""}},
        {{"--stray-byte"}, Msg::CommError, {"", "", ""}},
        {{"--address", "2"}, Msg::CommError, {"", "", ""}},  // no module 1 on the line
        {{"--delay", "1000"}, Msg::CommError, {"", "", ""}}, // too late for the check
    };
    for (const auto &c : cases) {
        const std::string what = c.args.join(' ').toStdString();
        withSimulator(c.args);
        EXPECT_EQ(pollOnce(), c.status) << what;
        EXPECT_EQ(labels(), c.labels) << what;
        // The reply box is filled only after the check accepts the reply, so it must be empty
        // exactly when the status is not CommOk.
        EXPECT_EQ(w->Text2->toPlainText().isEmpty(), c.status != Msg::CommOk) << what;
        EXPECT_TRUE(messages.isEmpty()) << what;
        // Dropping the window gives the next case fresh, empty labels, and it comes before the
        // simulator stops so the tool is not left on a line without a far end.
        w.reset();
        EXPECT_TRUE(sim.stop()) << what;
    }
}

TEST_F(Exchange, RepliesOfOtherShapes)
{
    // In the 21-character case only one register exists. Current is then read from the CRC bytes,
    // 6C56 = 27734, and power from past the end, where the last digit 6 is repeated: 6666 hex =
    // 26214. The CRC is right, so the check accepts it.
    const struct {
        const char *what;
        const char *reply;
        QString status;
        QStringList labels;
    } cases[] = {
        {"21 characters", "01 03 02 30 39 6C 56", Msg::CommOk, {"12.345V", "27.734mA", "26.214W"}},
        {"51 characters",
         "01 03 0C 30 39 00 7B 04 D2 11 11 22 22 33 33 E6 75",
         Msg::CommOk,
         {"12.345V", "0.123mA", "1.234W"}},
        {"63 characters",
         "01 03 10 30 39 00 7B 04 D2 11 11 22 22 33 33 44 44 55 55 45 DE",
         Msg::CommOk,
         {"12.345V", "0.123mA", "1.234W"}},
        {"wrong CRC", "01 03 02 30 39 78 B9", Msg::CommError, {"", "", ""}},
        {"count of six in five registers' length",
         "01 03 0C 30 39 00 7B 04 D2 11 11 22 22 00 00",
         Msg::CommError,
         {"", "", ""}},
        {"another module",
         "02 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89",
         Msg::CommError,
         {"", "", ""}},
        {"exception", "01 83 02 C0 F1", Msg::CommError, {"", "", ""}},
        {"stray byte",
         "FF 01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89",
         Msg::CommError,
         {"", "", ""}},
    };
    for (const auto &c : cases) {
        withPeer(bytes(c.reply));
        EXPECT_EQ(pollOnce(), c.status) << c.what;
        EXPECT_EQ(labels(), c.labels) << c.what;
        // Only the first eight bytes are compared, as another tick may have sent a further poll
        // before polling was stopped.
        EXPECT_EQ(peer->received().left(8), PollRequest(1)) << c.what;
        w.reset();
    }
}

// A server of another make on one end of a pair of pseudo-terminals, the
// tool on the other.
TEST_F(Exchange, ServerOfAnotherMakeGivesReadings)
{
    const QString tool = rig.folder.filePath(QStringLiteral("tool"));
    const QString server = rig.folder.filePath(QStringLiteral("server"));
    QProcess pair, modbus;
    // socat creates two pseudo-terminals and carries bytes between them. Both are raw and without
    // echo, so neither side sees its own bytes come back.
    pair.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + tool,
                                         QStringLiteral("pty,raw,echo=0,link=") + server});
    // The links appear only once socat has set up its terminals; the server and the window both
    // need them.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(tool) && QFile::exists(server); }, 5000));
    // The server's error output goes to the test's own, so a server that fails to start can be
    // seen in the log.
    modbus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    modbus.start(QStringLiteral("/usr/bin/python3"),
                 {qEnvironmentVariable("QUORVEL_SOURCE_DIR") +
                      QStringLiteral("/protocol/tests/modbus_server.py"),
                  server});
    ASSERT_TRUE(modbus.waitForStarted(5000));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(com1()).absolutePath()));
    QFile::remove(com1());
    ASSERT_TRUE(QFile::link(tool, com1()));
    openWindow(true);

    // The server needs a moment to open its end; until then polls go
    // unanswered.
    QDeadlineTimer deadline(15000);
    QString status;
    // The deadline is looked at only between polls, so a poll under way is finished. A server that
    // has ended stops the loop early, and the status check below then fails without waiting out
    // the 15 seconds.
    while (!deadline.hasExpired() && modbus.state() == QProcess::Running &&
           (status = pollOnce()) != Msg::CommOk) {
    }
    EXPECT_EQ(status, Msg::CommOk);
    EXPECT_EQ(labels(), (QStringList{"12.345V", "0.123mA", "1.234W"}));
    EXPECT_EQ(w->Text2->toPlainText(), hexText(bytes(Reply1)));
    EXPECT_TRUE(messages.isEmpty());

    // Taken down from the user end: first the window, then the server, and socat, which carries
    // the line for both, last.
    w.reset();
    for (QProcess *p : {&modbus, &pair}) {
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
        // Collects a process that had to be killed, so that no QProcess is destroyed while its
        // program still runs.
        p->waitForFinished(5000);
    }
}

TEST_F(Exchange, NoModuleKeepsPolling)
{
    withSimulator({"--no-reply"});
    w->Command_OK3->click();
    ASSERT_TRUE(waitStatus(Msg::CommError));
    ASSERT_TRUE(waitStatus(QString())); // the next tick
    ASSERT_TRUE(waitStatus(Msg::CommError));
    // A missing reply is not a refusal: only a request that could not be sent stops Timer2.
    EXPECT_TRUE(w->Timer2->isActive());
    EXPECT_EQ(w->Command_OK3->text(), Caption::Polling);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(Exchange, AddressChange)
{
    withSimulator({});
    ASSERT_EQ(pollOnce(), Msg::CommOk);
    const QStringList before = labels();

    // Box 0 holds the new address to write, while polls take theirs from box 2, so each has to be
    // set on its own.
    w->Combo_Addr(0)->setEditText(QStringLiteral("16"));
    QElapsedTimer clock;
    clock.start();
    w->Command_OK1->click();
    EXPECT_GE(clock.elapsed(), 100); // the blocking pause after the write
    EXPECT_EQ(w->Text1(0)->toPlainText(), hexText(AddressChangeRequest(16)));
    // The CommOk of the poll above cannot satisfy this, because the click emptied the status
    // before it returned.
    ASSERT_TRUE(waitStatus(Msg::CommOk));
    EXPECT_EQ(w->Text2->toPlainText(), hexText(AddressChangeRequest(16)));
    // The echo is accepted, but with polling stopped ProcessReply returns before it decodes
    // anything.
    EXPECT_EQ(labels(), before);

    // The module now answers at 16 only.
    EXPECT_EQ(pollOnce(), Msg::CommError);
    // Polls follow the module only when box 2 is changed too; the address change does not touch
    // it.
    w->Combo_Addr(2)->setEditText(QStringLiteral("16"));
    EXPECT_EQ(pollOnce(), Msg::CommOk);
    EXPECT_EQ(w->Text1(0)->toPlainText(), hexText(PollRequest(16)));
    EXPECT_TRUE(messages.isEmpty());
}

// Milliseconds on the system-wide monotonic clock, which other processes can read as well, so the
// value can be set against the times in the simulator's log. 2 s and 500000000 ns give 2500.0.
double monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

TEST_F(Exchange, AddressChangeLeavesBeforeThePause)
{
    // The module takes 350 ms to echo: in time only if the frame left at the
    // click and not after the 100 ms pause.
    const QString log = rig.folder.filePath(QStringLiteral("requests.log"));
    // The check comes about 100 + 300 = 400 ms after a frame sent at the click, which leaves 50 ms
    // over the delay. Sent after the pause, the frame would have only 300 ms, and the echo would
    // miss the check.
    withSimulator({"--delay", "350", "--log-requests", log});
    w->Combo_Addr(0)->setEditText(QStringLiteral("7"));
    const double clicked = monotonicMs();
    w->Command_OK1->click();
    // The click has already armed Timer1 when it returns, so an inactive timer here means the
    // reply has been judged.
    ASSERT_TRUE(waitUntil([&] { return !w->Timer1->isActive(); }, 3000));
    EXPECT_EQ(w->Message_Show->toPlainText(), Msg::CommOk);
    EXPECT_EQ(w->Text2->toPlainText(), hexText(AddressChangeRequest(7)));

    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The text after the last newline counts as a line of its own, so two entries mean at least
    // one complete record.
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_GE(lines.size(), 2);
    const double arrived = lines.at(0).toDouble();
    EXPECT_GE(arrived, clicked - 1);
    // The limit lies well under the 100 ms pause, so a frame written after the pause cannot meet
    // it.
    EXPECT_LT(arrived - clicked, 50) << "the frame arrived " << arrived - clicked << " ms after";
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(Exchange, AddressChangeWithoutAnswer)
{
    withSimulator({"--no-reply"});
    QElapsedTimer clock;
    clock.start();
    w->Command_OK1->click();
    ASSERT_TRUE(waitStatus(Msg::CommError));
    // 100 ms asleep, then the 300 ms check (a coarse timer may be 5% early).
    EXPECT_GE(clock.elapsed(), 380);
    // 300 ms less 5% is 285, plus 100 asleep makes 385, just above the lower limit. The upper one
    // leaves room for a busy machine.
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST_F(Exchange, StoppingWhileACheckIsArmed)
{
    withSimulator({});
    w->Command_OK3->click();
    ASSERT_TRUE(waitUntil([&] { return w->Timer1->isActive(); }));
    // Stops Timer2 alone; the request is already out, and Timer1 stays armed for it.
    w->Command_OK3->click();
    EXPECT_EQ(w->Command_OK3->text(), Caption::PollIdle);
    EXPECT_FALSE(w->Timer2->isActive());
    EXPECT_TRUE(w->Timer1->isActive());
    // The check still runs and judges the reply, but acquisition has
    // stopped, so the readings stay as they were.
    ASSERT_TRUE(waitStatus(Msg::CommOk));
    EXPECT_EQ(w->Text2->toPlainText(), hexText(bytes(Reply1)));
    EXPECT_EQ(labels(), (QStringList{"", "", ""}));
    EXPECT_FALSE(w->Timer1->isActive());
}

TEST_F(Exchange, StoppingOffersTheSave)
{
    // No port is needed: both clicks come without the event loop running in between, so Timer2
    // never ticks and no request is tried.
    withPeer({}, false);
    for (const bool recording : {true, false}) {
        w->vars.RecordFlag = recording ? QStringLiteral("1") : QStringLiteral("0");
        w->Command2->setText(recording ? Caption::Recording : Caption::Record);
        // Disabled beforehand to show that stopping enables the button in both cases, while its
        // caption turns to Save only if the flag is "1".
        w->Command2->setEnabled(false);
        w->Command_OK3->click();
        w->Command_OK3->click();
        EXPECT_TRUE(w->Command2->isEnabled());
        EXPECT_EQ(w->Command2->text(), recording ? Caption::Save : Caption::Record);
    }
}

TEST_F(Exchange, RefusedPolls)
{
    // Two blanks are not an empty box: they pass the isEmpty test and fail in parseAddressText, so
    // they give BadParameter and not NoModuleAddress.
    const struct {
        bool portOpen;
        const char *address;
        QString message;
    } cases[] = {
        {false, "1", Msg::OpenPortFirst},  {true, "", Msg::NoModuleAddress},
        {true, "abc", Msg::BadParameter},  {true, "1.5", Msg::BadParameter},
        {true, "-1", Msg::BadParameter},   {true, "256", Msg::BadParameter},
        {true, "0x10", Msg::BadParameter}, {true, "  ", Msg::BadParameter},
    };
    for (const auto &c : cases) {
        withPeer(bytes(Reply1), c.portOpen);
        messages.clear();
        w->Combo_Addr(2)->setEditText(QString::fromUtf8(c.address));
        w->Command_OK3->click();
        // The start click tests nothing. The refusal comes with the first tick of Timer2, so the
        // caption still says polling here.
        EXPECT_EQ(w->Command_OK3->text(), Caption::Polling);
        ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); })) << c.address;
        // Polling had stopped before the box showed.
        EXPECT_EQ(messages, QStringList{c.message}) << c.address;
        EXPECT_EQ(w->Command_OK3->text(), Caption::PollIdle) << c.address;
        EXPECT_FALSE(w->Timer2->isActive()) << c.address;
        EXPECT_FALSE(w->Timer1->isActive()) << c.address;
        EXPECT_TRUE(w->Text1(0)->toPlainText().isEmpty()) << c.address;
        // SendHex is emptied before the tests and set only after a successful write, so a refused
        // attempt leaves no request for a later check to match.
        EXPECT_TRUE(w->vars.SendHex.isEmpty()) << c.address;
        EXPECT_TRUE(peer->received().isEmpty()) << c.address;
        w.reset();
    }
}

TEST_F(Exchange, AddressTextsThatAreSent)
{
    const struct {
        const char *address;
        QByteArray frame;
    } cases[] = {{" 16 ", PollRequest(16)}, {"0", PollRequest(0)}, {"255", PollRequest(255)}};
    // The peer stays silent, so each poll ends in CommError; what counts here is the frame that
    // went out.
    withPeer({});
    for (const auto &c : cases) {
        w->Combo_Addr(2)->setEditText(QString::fromUtf8(c.address));
        EXPECT_EQ(pollOnce(), Msg::CommError) << c.address;
        EXPECT_EQ(w->Text1(0)->toPlainText(), hexText(c.frame)) << c.address;
        // The peer's record grows over the cases, so only its end belongs to this address.
        EXPECT_TRUE(peer->received().endsWith(c.frame)) << c.address;
    }
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(Exchange, RefusedAddressChanges)
{
    withPeer(bytes(Reply1), false);
    w->Command_OK1->click();
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});

    // A caption that claims an open port is not taken for a sent request.
    messages.clear();
    // With the caption forged, the request passes the caption test and gets as far as the port
    // layer, whose CommError is turned into the same refusal as a closed port.
    w->Command1->setText(Caption::PortOpen);
    w->Command_OK1->click();
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});
    EXPECT_TRUE(w->Text1(0)->toPlainText().isEmpty());
    EXPECT_FALSE(w->Timer1->isActive());
    w->Command_OK3->click();
    // The first message is from the address change above, the second from the first tick of the
    // poll.
    ASSERT_TRUE(waitUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages.last(), Msg::OpenPortFirst);
    EXPECT_EQ(w->Command_OK3->text(), Caption::PollIdle);
    // Puts the caption back in step with the port, which is still closed, before the real opening.
    w->Command1->setText(Caption::PortClosed);

    w->Command1->click();
    ASSERT_EQ(w->Command1->text(), Caption::PortOpen);
    // Unlike a poll, an address change answers an empty box with BadParameter too, as
    // Command_OK1_Click passes that text for the empty case.
    const char *const refused[] = {"", "x1", "2.0", "-3", "300", "0x10"};
    for (const char *text : refused) {
        messages.clear();
        w->Combo_Addr(0)->setEditText(QString::fromUtf8(text));
        w->Command_OK1->click();
        EXPECT_EQ(messages, QStringList{Msg::BadParameter}) << text;
        EXPECT_TRUE(w->Text1(0)->toPlainText().isEmpty()) << text;
        EXPECT_FALSE(w->Timer1->isActive()) << text;
    }
    // Only the one valid request ever reached the line.
    messages.clear();
    w->Combo_Addr(0)->setEditText(QStringLiteral("7"));
    w->Command_OK1->click();
    ASSERT_TRUE(waitStatus(Msg::CommError)); // the peer answers with a poll reply
    // Compared as a whole, so a single byte sent by any of the refused attempts would show.
    EXPECT_EQ(peer->received(), AddressChangeRequest(7));

    // While polling, a refused change leaves polling running.
    w->Command_OK3->click();
    // The same fixed reply that was wrong for the address change fits a poll of module 1, so the
    // exchange now succeeds.
    ASSERT_TRUE(waitStatus(Msg::CommOk));
    w->Combo_Addr(0)->setEditText(QStringLiteral("abc"));
    w->Command_OK1->click();
    EXPECT_EQ(messages, QStringList{Msg::BadParameter});
    EXPECT_TRUE(w->Timer2->isActive());
    EXPECT_EQ(w->Command_OK3->text(), Caption::Polling);
    // The refused change emptied the status box, so this CommOk can only come from a poll sent
    // after it.
    EXPECT_TRUE(waitStatus(Msg::CommOk));
}

} // namespace
