// The port through the real window: open, close, change of port, and an
// unplugged adapter while acquisition runs.
#include "app/frmmain.h"
#include "app/widgets.h"
#include "serial/line/mscomm.h"
#include "serial/line/tests/testsupport.h"
#include "testing/windowrig.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QSpontaneKeyEvent>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <memory>

using namespace testsupport;

namespace
{

class WindowPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.enter());
        PortsFolder::clear();
        PortsFolder::link(1, pty1.slavePath());
        PortsFolder::link(2, pty2.slavePath());
        rig.open();
    }
    void TearDown() override
    {
        w.reset();
        PortsFolder::clear();
    }

    void writeSettings(const QByteArray &content)
    {
        ASSERT_TRUE(writeSettingsFile(rig.folder.path(), content));
    }
    QByteArray settingsFileNow() const
    {
        QFile f(rig.folder.filePath(QStringLiteral("com.txt")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    void expectClosed()
    {
        EXPECT_EQ(w->Command1->text(), Caption::PortClosed);
        EXPECT_EQ(w->Shape1->fillColor(), Black);
        EXPECT_EQ(w->m1.OpenedPort, 0);
        EXPECT_FALSE(w->MSComm1->portOpen());
    }
    void expectOpen(int16_t number, const Pty &pty)
    {
        EXPECT_EQ(w->Command1->text(), Caption::PortOpen);
        EXPECT_EQ(w->Shape1->fillColor(), Green);
        EXPECT_EQ(w->m1.OpenedPort, number);
        EXPECT_EQ(w->MSComm1->devicePath(), QFileInfo(pty.slavePath()).canonicalFilePath());
    }

    WindowRig rig;
    Pty pty1, pty2;
    QStringList &messages = rig.messages;
    std::unique_ptr<frmmain> &w = rig.w;
};

TEST_F(WindowPortTest, OpenCloseReopenAndChangeOfPort)
{
    EXPECT_EQ(w->m1.CurrentPort, 1);
    expectClosed();

    w->Command1->click();
    expectOpen(1, pty1);
    EXPECT_EQ(w->m1.PortSettings, QStringLiteral("9600,N,8,1"));
    w->Command1->click();
    expectClosed();
    w->Command1->click();
    expectOpen(1, pty1);

    w->Combo1->setCurrentIndex(1);
    expectClosed();
    EXPECT_EQ(w->m1.CurrentPort, 2);
    w->Command1->click();
    expectOpen(2, pty2);

    pty2.write(QByteArray("\x01\x03", 2));
    ASSERT_TRUE(waitUntil([&] { return w->vars.RecvHex == QStringLiteral("01 03 "); }));
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

// Typing as a user does: the port list takes the focus by a click, keys go
// to whatever has the focus, and the click on 打开串口 moves the focus to
// the button, which is when Qt's own editable box would select an entry
// whose text matches.
class TypedPortTest : public WindowPortTest
{
protected:
    void showActive()
    {
        w->show();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
    // A click of the left button that takes the focus, as on a desktop.
    static void press(QWidget *target)
    {
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    }
    static void key(Qt::Key k, Qt::KeyboardModifiers mods = {})
    {
        QTest::keyClick(QApplication::focusWidget(), k, mods);
    }
    void typeOverPortList(const QString &text)
    {
        press(w->Combo1->lineEdit());
        ASSERT_TRUE(w->Combo1->hasFocus());
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), text);
        ASSERT_EQ(w->Combo1->currentText(), text);
    }
    void clickOpen()
    {
        press(w->Command1);
        ASSERT_TRUE(w->Command1->hasFocus());
    }
};

TEST_F(TypedPortTest, TypedTextChoosesNoPort)
{
    const struct {
        const char *typed;
        Qt::Key last;   // pressed after the text; Qt::Key_unknown: none
        int16_t opened; // 0: the probe of port 0 refuses
        QByteArray lineOne;
    } cases[] = {
        {"COM2", Qt::Key_unknown, 0, "0"}, // another entry's text, not chosen from the list
        {"COM2", Qt::Key_Return, 0, "0"},  {"COM9", Qt::Key_Tab, 0, "0"},
        {"xyz", Qt::Key_unknown, 0, "0"},  {"", Qt::Key_Return, 0, "0"},
        {"COM1", Qt::Key_unknown, 1, "1"}, // the selected entry's own text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 then %2")
                         .arg(QLatin1String(c.typed), QKeySequence(c.last).toString())
                         .toStdString());
        writeSettings("1\r\n9600\r\n");
        w = std::make_unique<frmmain>(rig.collect());
        showActive();
        ASSERT_EQ(w->Combo1->currentIndex(), 0);
        messages.clear();
        typeOverPortList(QString::fromLatin1(c.typed));
        if (c.last != Qt::Key_unknown)
            key(c.last);
        EXPECT_EQ(w->Combo1->currentText(), QString::fromLatin1(c.typed));
        EXPECT_EQ(w->m1.CurrentPort, 1);

        clickOpen();
        if (c.opened == 0) {
            EXPECT_EQ(messages, QStringList{Msg::NoSuchPort});
            expectClosed();
        } else {
            EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
            expectOpen(c.opened, pty1);
        }
        EXPECT_EQ(w->m1.CurrentPort, 1);
        EXPECT_EQ(w->Combo1->currentText(), QString::fromLatin1(c.typed));
        w->close();
        EXPECT_EQ(settingsFileNow(), c.lineOne + "\r\n9600\r\n");
    }
}

TEST_F(TypedPortTest, AnEntryChosenAgainIsThePort)
{
    writeSettings("1\r\n9600\r\n");
    w = std::make_unique<frmmain>(rig.collect());
    showActive();

    // From the keyboard: the next entry after the selected one.
    typeOverPortList(QStringLiteral("COM5"));
    key(Qt::Key_Down);
    EXPECT_EQ(w->Combo1->currentText(), QStringLiteral("COM2"));
    EXPECT_EQ(w->m1.CurrentPort, 2);
    clickOpen();
    expectOpen(2, pty2);

    // From the list, with the mouse: COM1 again.
    const auto chooseFromList = [&](int row) {
        typeOverPortList(QStringLiteral("xyz"));
        w->Combo1->showPopup();
        QAbstractItemView *view = w->Combo1->view();
        ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));
        const QModelIndex entry = w->Combo1->model()->index(row, 0);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
        ASSERT_TRUE(waitUntil([&] { return !view->isVisible(); }));
    };
    chooseFromList(0);
    EXPECT_EQ(w->Combo1->currentText(), QStringLiteral("COM1"));
    EXPECT_EQ(w->m1.CurrentPort, 1);
    expectClosed(); // choosing another port closed COM2
    clickOpen();
    expectOpen(1, pty1);

    // The entry already selected, chosen over typed text: the port is that
    // entry's again, and stays open as choosing the chosen port leaves it.
    chooseFromList(0);
    EXPECT_EQ(w->Combo1->currentText(), QStringLiteral("COM1"));
    expectOpen(1, pty1);
    clickOpen();
    expectClosed();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
    w->close();
    EXPECT_EQ(settingsFileNow(), QByteArray("1\r\n9600\r\n"));
}

TEST_F(WindowPortTest, PortListTooltipsAreRefreshedWhenItDropsDown)
{
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    for (const Pty *pty : {&pty2, &pty1}) {
        PortsFolder::link(1, pty->slavePath());
        w->Combo1->showPopup();
        EXPECT_TRUE(w->Combo1->itemData(0, Qt::ToolTipRole)
                        .toString()
                        .startsWith(QFileInfo(pty->slavePath()).canonicalFilePath() +
                                    QStringLiteral(" — ")));
        w->Combo1->hidePopup();
    }
}

// A wheel turn over the middle of `box`, marked as coming from the desktop
// so that focus follows the box's policy. Returns whether the box took it;
// one it leaves is offered to its parents.
bool turnWheel(QWidget *box, int delta)
{
    const QPointF at = QRectF(box->rect()).center();
    QWheelEvent turn(at, box->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&turn);
    QApplication::sendEvent(box, &turn);
    return turn.isAccepted();
}

TEST_F(WindowPortTest, WheelOverAnUnfocusedBoxChangesNothing)
{
    w->Command1->click();
    expectOpen(1, pty1);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->Command_OK1->setFocus();

    for (QComboBox *box : {w->Combo1, w->Combo_Addr(2)}) {
        const QString before = box->currentText();
        for (const int delta : {-120, 120, -120}) {
            EXPECT_FALSE(turnWheel(box, delta));
        }
        EXPECT_EQ(box->currentText(), before);
        EXPECT_FALSE(box->hasFocus());
        // On a desktop a box that takes the focus by the wheel would have it
        // by the time the turn arrives.
        EXPECT_NE(box->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
    }
    expectOpen(1, pty1);
    EXPECT_EQ(w->m1.CurrentPort, 1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();

    // With the focus the wheel works as usual.
    w->activateWindow();
    w->Combo_Addr(2)->setFocus();
    ASSERT_TRUE(waitUntil([&] { return w->Combo_Addr(2)->hasFocus(); }));
    w->Combo_Addr(2)->setCurrentIndex(0);
    EXPECT_TRUE(turnWheel(w->Combo_Addr(2), -120));
    EXPECT_EQ(w->Combo_Addr(2)->currentText(), QStringLiteral("2"));
}

TEST_F(WindowPortTest, UnplugWhilePollingShowsThePortClosed)
{
    w->Command1->click();
    expectOpen(1, pty1);
    w->Command_OK3->click();
    ASSERT_TRUE(w->Timer2->isActive());

    const double cpuBefore = cpuSeconds();
    QDeadlineTimer second(1000);
    pty1.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return w->Command1->text() == Caption::PortClosed; }));
    expectClosed();
    // The next tick refuses as for a closed port and stops polling.
    ASSERT_TRUE(waitUntil([&] { return !w->Timer2->isActive(); }));
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});
    runEventsFor(qMax<qint64>(second.remainingTime(), 0));
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.3);

    // Back again, without restarting the tool.
    Pty replugged;
    PortsFolder::link(1, replugged.slavePath());
    w->Command1->click();
    expectOpen(1, replugged);
}

} // namespace
