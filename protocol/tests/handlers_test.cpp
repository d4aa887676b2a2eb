// The port, polling and reply-check handlers on real widgets over a line in
// memory, with the simulated module's own answers and faults at the far end
// and a clock the test moves: each exchange takes no real time.

#include "app/textbox/textbox.h"
#include "protocol/core/modbus.h"
#include "protocol/pollhandlers.h"
#include "serial/core/hextext.h"
#include "serial/line/mscomm.h"
#include "serial/porthandlers.h"
#include "testing/memoryline.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

// GoogleTest finds this by argument-dependent lookup, so it has to sit in QString's own namespace,
// the global one; inside the unnamed namespace below it would not be found and a failed comparison
// would print no readable text.
void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace
{

const QStringList NoReadings = {"", "", ""};
// Register values are shown in thousandths, so these are 12345, 123 and 1234 as the simulated
// module holds them unless a case sets others.
const QStringList Readings = {"12.345V", "0.123mA", "1.234W"};

// The window's port and exchange controls after start-up at 9600 baud, with
// COM1 selected; COM1 is the line in memory and no other port exists.
class Handlers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // All nine names are listed but only COM1 leads to a device, so index 4, COM5, serves as a
        // port that can be selected but not opened.
        for (int i = 1; i <= 9; ++i)
            Combo1->addItem(QStringLiteral("COM%1").arg(i));
        Combo1->setEditable(true);
        for (auto [box, text] : {std::pair{Combo2, "9600"},
                                 {Combo3, "无校验"},
                                 {Combo4, "8"},
                                 {Combo5, "1"},
                                 {Addr0, "1"},
                                 {Addr2, "1"}}) {
            // setEditText does nothing on a box without a line edit, so the box is made editable
            // first.
            box->setEditable(true);
            box->setEditText(QString::fromUtf8(text));
        }
        Combo1->setCurrentIndex(0);
    }

    QComboBox *box() { return new QComboBox(&window); }
    QPushButton *button(const QString &caption) { return new QPushButton(caption, &window); }

    // Puts the port in the state the captions say.
    void openPort()
    {
        Command1->click();
        // A failed ASSERT returns only from this helper; the calling test runs on with the port
        // closed.
        ASSERT_EQ(Command1->text(), Caption::PortOpen) << messages.join(' ').toStdString();
    }
    // Only the caption is changed, since the handlers read the polling state from it. Timer2 is
    // not started here, and the tests call its slot themselves at the moments they choose.
    void startPolling() { Command_OK3->setText(Caption::Polling); }

    // One request attempt and the check `checkAtMs` later on the line's clock.
    QString exchange(const std::function<void()> &attempt, int checkAtMs)
    {
        // Sends first, lets the simulated reply arrive as the line's clock moves, then calls the
        // check by hand. Whatever is due after checkAtMs is still on its way when the check judges
        // the input, and the returned text is its verdict.
        attempt();
        line->advance(checkAtMs);
        poll.Timer1_Timer();
        return Message_Show->toPlainText();
    }
    QString pollOnce()
    {
        return exchange([&] { poll.Timer2_Timer(); }, 300);
    }
    // The blocking pause and the check: 400 ms after the write.
    QString changeAddress(const QString &text)
    {
        Addr0->setEditText(text);
        return exchange([&] { poll.Command_OK1_Click(); }, 400);
    }
    QStringList labels() const
    {
        return {AI_SHOW[0]->text(), AI_SHOW[1]->text(), AI_SHOW[2]->text()};
    }

    // Parent of the widgets below, and declared first for that reason: the initialisers of the
    // members that follow pass its address, and it is destroyed after the handlers that hold
    // pointers to its children.
    QWidget window;
    QComboBox *Combo1 = new QComboBox(&window);
    QComboBox *Combo2 = box(), *Combo3 = box(), *Combo4 = box(), *Combo5 = box();
    QComboBox *Addr0 = box(), *Addr2 = box();
    QPushButton *Command1 = button(Caption::PortClosed);
    QPushButton *Command2 = button(Caption::Recording);
    QPushButton *Command_OK1 = button(QStringLiteral("确 定"));
    QPushButton *Command_OK3 = button(Caption::PollIdle);
    TextBox *Text1_0 = new TextBox(&window);
    TextBox *Text2 = new TextBox(&window);
    TextBox *Message_Show = new TextBox(&window);
    std::array<QLabel *, 3> AI_SHOW = {new QLabel(&window), new QLabel(&window),
                                       new QLabel(&window)};
    QTimer Timer1, Timer2;

    MemoryLine *line = new MemoryLine;
    MSComm comm{
        line, [](int16_t port) {
            return port == 1 ? std::optional<PortDevice>({MemoryLine::device(), {}}) : std::nullopt;
        }};
    Module1 m1;
    FormVars vars;
    QStringList messages;
    int rows = 0;
    MessageFn message = [this](const QString &text) { messages << text; };
    PortHandlers port{
        PortUi{Combo1, Combo2, Combo3, Combo4, Combo5, Command1, [](const QColor &) {}}, m1, vars,
        comm, message};
    // The last argument is called for each reading passed on; rows counts the calls, which a good
    // poll makes and an address echo does not.
    PollHandlers poll{PollUi{Command_OK1, Command_OK3, Command1, Command2, Addr0, Addr2, Text1_0,
                             Text2, Message_Show, AI_SHOW, &Timer1, &Timer2},
                      vars, comm, message, [this] { ++rows; }};
};

TEST_F(Handlers, PollAndCheck)
{
    const auto faults = [](std::function<void(sim::Options &)> f) {
        sim::Options o;
        f(o);
        return o;
    };
    // The check comes at 300 ms, which decides the timed cases: a reply delayed by 250 ms is in
    // and one by 350 ms is not. Three pieces 60 ms apart are complete by then, while a gap of 1000
    // ms leaves the second of two pieces outstanding.
    const struct {
        const char *what;
        sim::Options far;
        QString status;
        QStringList labels;
    } cases[] = {
        {"module 1", {}, Msg::CommOk, Readings},
        {"extreme values",
         faults([](auto &o) {
             o.values = {0, 65535, 40000, 0, 0};
         }),
         Msg::CommOk,
         {"0.000V", "65.535mA", "40.000W"}},
        {"in time", faults([](auto &o) { o.delayMs = 250; }), Msg::CommOk, Readings},
        {"in pieces, whole by the check", faults([](auto &o) {
             o.split = 3;
             o.gapMs = 60;
         }),
         Msg::CommOk, Readings},
        {"wrong CRC", faults([](auto &o) { o.badCrc = true; }), Msg::CommError, NoReadings},
        {"cut after seven bytes by the check", faults([](auto &o) {
             o.split = 2;
             o.gapMs = 1000;
         }),
         Msg::CommError, NoReadings},
        {"stray byte first", faults([](auto &o) { o.strayByte = true; }), Msg::CommError,
         NoReadings},
        {"too late", faults([](auto &o) { o.delayMs = 350; }), Msg::CommError, NoReadings},
        {"no module", faults([](auto &o) { o.noReply = true; }), Msg::CommError, NoReadings},
        {"another module", faults([](auto &o) { o.address = 2; }), Msg::CommError, NoReadings},
    };
    openPort();
    startPolling();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        line->faults() = c.far;
        // The meter keeps its own address and registers beside the fault options, so both are set
        // for each case; this also undoes what the case before had put there. The registers must
        // hold at least as many entries as values.
        line->meter().address = c.far.address;
        std::copy(c.far.values.begin(), c.far.values.end(), line->meter().registers.begin());
        for (QLabel *l : AI_SHOW)
            l->clear();
        rows = 0;
        EXPECT_EQ(pollOnce(), c.status);
        EXPECT_EQ(labels(), c.labels);
        EXPECT_EQ(rows, c.status == Msg::CommOk ? 1 : 0);
        // The request is shown whether or not a good reply follows, and goes to address 1 even in
        // the case where the module sits at 2.
        EXPECT_EQ(Text1_0->toPlainText(), hexText(PollRequest(1)));
        EXPECT_EQ(Text2->toPlainText().isEmpty(), c.status != Msg::CommOk);
        EXPECT_FALSE(Timer1.isActive());
        EXPECT_EQ(line->requests().back().bytes, PollRequest(1));
        line->advance(2000); // what was late arrives before the next request
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

TEST_F(Handlers, NoiseBeforeTheReplyAndAfterStopping)
{
    openPort();
    startPolling();
    poll.Timer2_Timer();
    // This byte arrives ahead of the module's reply, so the check finds a good frame with
    // something in front of it and rejects the whole.
    line->inject(QByteArray("\x55", 1));
    line->advance(300);
    poll.Timer1_Timer();
    EXPECT_EQ(Message_Show->toPlainText(), Msg::CommError);

    // Stopped with the check armed: the reply is judged but shows nothing.
    Command_OK3->setText(Caption::PollIdle);
    // The status is CommOk although the caption says idle, while labels and rows stay untouched.
    // It also shows that the extra byte of the first exchange was not left in the input to spoil
    // this one.
    EXPECT_EQ(pollOnce(), Msg::CommOk);
    EXPECT_EQ(labels(), NoReadings);
    EXPECT_EQ(rows, 0);
}

TEST_F(Handlers, AddressChange)
{
    openPort();
    startPolling();
    ASSERT_EQ(pollOnce(), Msg::CommOk);

    // The echo is judged 400 ms after the write; the readings stay.
    line->faults().delayMs = 350;
    // 350 ms would be too late for a poll's check at 300 ms but falls inside the 400 ms allowed
    // here.
    EXPECT_EQ(changeAddress(QStringLiteral("16")), Msg::CommOk);
    // The module confirms by sending the request back unchanged, so the received text equals the
    // sent one.
    EXPECT_EQ(Text2->toPlainText(), hexText(AddressChangeRequest(16)));
    EXPECT_EQ(labels(), Readings);
    EXPECT_EQ(line->meter().address, 16);
    EXPECT_EQ(rows, 1);

    line->faults().delayMs = 0;
    line->faults().badCrc = true;
    EXPECT_EQ(changeAddress(QStringLiteral("17")), Msg::CommError);
    EXPECT_TRUE(Text2->toPlainText().isEmpty());
    line->faults().badCrc = false;
    line->faults().noReply = true;
    EXPECT_EQ(changeAddress(QStringLiteral("18")), Msg::CommError);

    // The module heard the last two and answers at 18 now.
    line->faults().noReply = false;
    // Addr2 still says 1, where nobody answers any more: Addr0 names the address to assign, Addr2
    // the one to poll, and changing the first does not update the second.
    EXPECT_EQ(pollOnce(), Msg::CommError);
    Addr2->setEditText(QStringLiteral("18"));
    EXPECT_EQ(pollOnce(), Msg::CommOk);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

TEST_F(Handlers, RefusedRequests)
{
    const struct {
        const char *what;
        bool open;
        bool addressChange;
        const char *address;
        QString message;
    } cases[] = {
        {"poll, port closed", false, false, "1", Msg::OpenPortFirst},
        {"poll, no address", true, false, "", Msg::NoModuleAddress},
        {"poll, letters", true, false, "abc", Msg::BadParameter},
        {"poll, above 255", true, false, "256", Msg::BadParameter},
        {"change, port closed", false, true, "1", Msg::OpenPortFirst},
        {"change, no address", true, true, "", Msg::BadParameter},
        {"change, fraction", true, true, "2.0", Msg::BadParameter},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Command1 toggles the port, so it is clicked only when the state differs from the one the
        // case needs.
        if (c.open != comm.portOpen())
            Command1->click();
        ASSERT_EQ(comm.portOpen(), c.open);
        const size_t sent = line->requests().size();
        Command_OK3->click(); // polling, on a real timer that will not fire here
        messages.clear();
        (c.addressChange ? Addr0 : Addr2)->setEditText(QString::fromUtf8(c.address));
        if (c.addressChange)
            poll.Command_OK1_Click();
        else
            poll.Timer2_Timer();
        EXPECT_EQ(messages, QStringList{c.message});
        EXPECT_EQ(line->requests().size(), sent);
        EXPECT_TRUE(Text1_0->toPlainText().isEmpty());
        EXPECT_TRUE(vars.SendHex.isEmpty());
        EXPECT_FALSE(Timer1.isActive());
        // A refused poll stops polling; a refused change leaves it running.
        EXPECT_EQ(Timer2.isActive(), c.addressChange);
        EXPECT_EQ(Command_OK3->text(), c.addressChange ? Caption::Polling : Caption::PollIdle);
        // Command_OK3 toggles polling too. Left running after a refused change, it would be
        // stopped instead of started by the next case's click.
        if (Timer2.isActive())
            Command_OK3->click();
        // Valid addresses again, so the next case fails for its own reason alone.
        Addr0->setEditText(QStringLiteral("1"));
        Addr2->setEditText(QStringLiteral("1"));
    }
}

TEST_F(Handlers, RefusedOpens)
{
    const struct {
        const char *what;
        int index;
        bool held;
        int accessErrno;
        const char *baud;
        QString message;
    } cases[] = {
        {"no entry selected", -1, false, 0, "9600", Msg::NoSuchPort},
        {"a port that does not exist", 4, false, 0, "9600", Msg::NoSuchPort},
        {"held by another program", 0, true, 0, "9600", Msg::PortInUse},
        {"no right to the device", 0, false, EACCES, "9600", Msg::OtherError},
        {"a rate that is no number", 0, false, 0, "96OO", Msg::BadParameter},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Combo1->setCurrentIndex(c.index);
        line->setHeld(c.held);
        comm.setAccessCheck([&](const QString &) { return c.accessErrno; });
        Combo2->setEditText(QString::fromLatin1(c.baud));
        messages.clear();
        Command1->click();
        EXPECT_EQ(messages, QStringList{c.message});
        EXPECT_EQ(Command1->text(), Caption::PortClosed);
        EXPECT_FALSE(comm.portOpen());
        EXPECT_EQ(m1.OpenedPort, 0);
    }
    line->setHeld(false);
    // Drops the lambda, which refers to the local table, because comm lives on after this function
    // returns.
    comm.setAccessCheck({});
    Combo2->setEditText(QStringLiteral("9600"));
    Combo1->setCurrentIndex(0);
    openPort();
    EXPECT_EQ(line->settings(), LineSettings{});
}

TEST_F(Handlers, UnplugClosesThePort)
{
    openPort();
    startPolling();
    // The caption must change through the unplug itself, with no click. The next poll is then
    // refused like one on a closed port and ends polling.
    line->unplug();
    EXPECT_EQ(Command1->text(), Caption::PortClosed);
    poll.Timer2_Timer();
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});
    EXPECT_EQ(Command_OK3->text(), Caption::PollIdle);
}

} // namespace
