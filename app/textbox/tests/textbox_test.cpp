// The window's text boxes beside the read-only text edit that a box of the
// window is otherwise made of, set up as the window sets its boxes up: for
// the texts the window shows and for a reply that wraps, in the size of each
// box, the same pixels and the same answers to the mouse, the keys, the
// clipboard and the context menu.
#include "app/frmmain.h"
#include "app/look/look.h"
#include "app/textbox/textbox.h"
#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"
#include "state/appstate.h"
#include "testing/printto.h"
#include "testing/waituntil.h"
#include "testing/windowrig.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QWheelEvent>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace
{

// A register-read reply of `bytes` bytes, CRC and all, as the check accepts.
QString replyHex(int bytes)
{
    QByteArray frame("\x01\x03", 2);
    frame.append(char(bytes - 5));
    for (int i = 3; i < bytes; ++i)
        frame.append(char(0x30 + 7 * i));
    return hexText(frame);
}

struct Sample {
    const char *name;
    QString text;
};

// The three boxes, in twips as the window places them, each with the texts
// the window shows in it: requests, the status texts, and accepted replies
// (7, 15, 17 or 21 bytes for a register read, 8 for the echo of the
// address change) with the longest a poll can bring.
const struct Box {
    const char *name;
    int width;
    QList<Sample> samples;
} Boxes[] = {
    {"Text1(0)",
     2775,
     {{"empty", QString()},
      {"poll request", hexText(PollRequest(1))},
      {"poll request to 247", hexText(PollRequest(247))},
      {"address change", hexText(AddressChangeRequest(16))}}},
    {"Message_Show",
     2415,
     {{"empty", QString()}, {"status ok", Msg::CommOk}, {"status error", Msg::CommError}}},
    {"Text2",
     6375,
     {{"empty", QString()},
      {"reply of 7 bytes", replyHex(7)},
      {"reply of 15 bytes", replyHex(15)},
      {"reply of 17 bytes", replyHex(17)},
      {"reply of 21 bytes", replyHex(21)},
      {"echo", hexText(AddressChangeRequest(16))}}},
};

class TextBoxes : public ::testing::Test
{
protected:
    void make(int widthTwips)
    {
        window = std::make_unique<QWidget>();
        QPalette pal = window->palette();
        pal.setColor(QPalette::Window, Qt::white);
        window->setPalette(pal);
        window->setAutoFillBackground(true);
        window->resize(tw(7560), tw(2000));

        edit = new QPlainTextEdit(window.get());
        edit->setGeometry(twRect(120, 120, widthTwips, 315));
        edit->setReadOnly(true);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        edit->setFont(songFont(10.5));
        edit->document()->setDocumentMargin(1);

        box = new TextBox(window.get());
        box->setGeometry(twRect(120, 720, widthTwips, 315));
        box->setFont(songFont(10.5));
        box->setDocumentMargin(1);

        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void setText(const QString &text)
    {
        edit->setPlainText(text);
        box->setPlainText(text);
    }

    // Everything one can see or ask of the two, side by side.
    void expectSame(const std::string &what)
    {
        EXPECT_EQ(box->toPlainText(), edit->toPlainText()) << what;
        EXPECT_EQ(box->selectedText(), edit->textCursor().selectedText()) << what;
        EXPECT_EQ(box->hasSelectedText(), edit->textCursor().hasSelection()) << what;
        EXPECT_EQ(box->cursorPosition(), edit->textCursor().position()) << what;
        EXPECT_EQ(box->firstVisibleLine(), edit->verticalScrollBar()->value()) << what;
        EXPECT_EQ(box->grab().toImage(), edit->grab().toImage()) << what;
    }

    // What the clipboard holds, in every format, for editors that paste it.
    static QList<QPair<QString, QByteArray>> copiedFormats()
    {
        QList<QPair<QString, QByteArray>> out;
        if (const QMimeData *data = QGuiApplication::clipboard()->mimeData())
            for (const QString &format : data->formats())
                out.append({format, data->data(format)});
        return out;
    }

    void keyClick(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(edit, key, modifiers);
        QTest::keyClick(box, key, modifiers);
    }
    // Mouse events at a point of the box; the text edit takes them on its
    // viewport, inside the frame.
    QPoint inEdit(QPoint p) const { return p - edit->viewport()->pos(); }

    std::unique_ptr<QWidget> window;
    QPlainTextEdit *edit = nullptr;
    TextBox *box = nullptr;
};

TEST_F(TextBoxes, ShowEachTextAsTheTextEditDoes)
{
    for (const auto &b : Boxes) {
        make(b.width);
        for (const Sample &s : b.samples) {
            const std::string what = std::string(b.name) + ", " + s.name;
            setText(s.text);
            expectSame(what);
            // One of the two has the focus at a time; each is grabbed with it.
            edit->setFocus();
            const QImage focusedEdit = edit->grab().toImage();
            box->setFocus();
            EXPECT_EQ(box->grab().toImage(), focusedEdit) << what << ", focused";
            window->setFocus();
        }
    }
}

TEST_F(TextBoxes, SelectAndCopyAsTheTextEditDoes)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    for (const auto &b : Boxes) {
        make(b.width);
        for (const Sample &s : b.samples) {
            const std::string what = std::string(b.name) + ", " + s.name;
            setText(s.text);

            // A selection set from outside, unfocused, then focused.
            QTextCursor c = edit->textCursor();
            c.setPosition(qMin(1, int(s.text.size())));
            c.setPosition(qMin(4, int(s.text.size())), QTextCursor::KeepAnchor);
            edit->setTextCursor(c);
            box->setSelection(qMin(1, int(s.text.size())), qMin(3, int(s.text.size()) - 1));
            expectSame(what + ", selection");
            edit->setFocus();
            const QImage focusedEdit = edit->grab().toImage();
            box->setFocus();
            EXPECT_EQ(box->grab().toImage(), focusedEdit) << what << ", selection, focused";

            // Ctrl+A, then Ctrl+C, each box with the focus.
            clipboard->clear();
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
            const QImage allEdit = edit->grab().toImage();
            const QString copiedEdit = clipboard->text();
            const QList<QPair<QString, QByteArray>> copiedFormatsEdit = copiedFormats();
            clipboard->clear();
            box->setFocus();
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
            EXPECT_EQ(box->grab().toImage(), allEdit) << what << ", Ctrl+A";
            EXPECT_EQ(clipboard->text(), copiedEdit) << what << ", Ctrl+C";
            EXPECT_EQ(copiedFormats(), copiedFormatsEdit) << what << ", Ctrl+C";
            window->setFocus();
            expectSame(what + ", Ctrl+A");

            // The context menu offers the same, enabled alike.
            for (const bool selected : {true, false}) {
                if (!selected)
                    setText(s.text);
                std::unique_ptr<QMenu> menuEdit(edit->createStandardContextMenu());
                std::unique_ptr<QMenu> menuBox(box->createStandardContextMenu());
                const auto actions = [](QMenu *m) {
                    QStringList out;
                    for (const QAction *a : m->actions())
                        out << a->text() + (a->isEnabled() ? "" : " (off)") +
                                   (a->isSeparator() ? "---" : "");
                    return out;
                };
                EXPECT_EQ(actions(menuBox.get()), actions(menuEdit.get()))
                    << what << (selected ? ", all selected" : ", none selected");
            }
        }
    }
}

TEST_F(TextBoxes, AnswerTheMouseAsTheTextEditDoes)
{
    for (const auto &b : Boxes) {
        make(b.width);
        for (const Sample &s : b.samples) {
            const std::string what = std::string(b.name) + ", " + s.name;
            setText(s.text);
            const int y = box->height() / 2;
            const struct {
                const char *name;
                int from, to;
            } drags[] = {{"drag right", 4, 60}, {"drag left", 90, 20}, {"click", 30, 30}};
            for (const auto &d : drags) {
                const QPoint from(d.from, y), to(d.to, y);
                QTest::mousePress(edit->viewport(), Qt::LeftButton, {}, inEdit(from));
                QTest::mouseMove(edit->viewport(), inEdit(to));
                QTest::mouseRelease(edit->viewport(), Qt::LeftButton, {}, inEdit(to));
                QTest::mousePress(box, Qt::LeftButton, {}, from);
                QTest::mouseMove(box, to);
                QTest::mouseRelease(box, Qt::LeftButton, {}, to);
                window->setFocus();
                expectSame(what + ", " + d.name);
            }
            // A shift-click extends the selection from where the last click left it.
            QTest::mouseClick(edit->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                              inEdit(QPoint(100, y)));
            QTest::mouseClick(box, Qt::LeftButton, Qt::ShiftModifier, QPoint(100, y));
            window->setFocus();
            expectSame(what + ", shift-click");

            // A double-click selects a word; a third click all of it.
            for (const int x : {5, 30, 64}) {
                setText(s.text);
                QTest::mouseDClick(edit->viewport(), Qt::LeftButton, {}, inEdit(QPoint(x, y)));
                QTest::mouseDClick(box, Qt::LeftButton, {}, QPoint(x, y));
                window->setFocus();
                expectSame(what + ", double-click at " + std::to_string(x));
            }
            QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, inEdit(QPoint(64, y)));
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(64, y));
            window->setFocus();
            expectSame(what + ", triple-click");
        }
        // The I-beam over the text, the arrow over the frame, as over the
        // text edit's viewport and its frame.
        const int y = box->height() / 2;
        EXPECT_EQ(edit->cursor().shape(), Qt::ArrowCursor);
        EXPECT_EQ(edit->viewport()->cursor().shape(), Qt::IBeamCursor);
        for (const auto &[x, shape] : {std::pair{0, Qt::ArrowCursor},
                                       {30, Qt::IBeamCursor},
                                       {box->width() - 1, Qt::ArrowCursor}}) {
            QTest::mouseMove(box, QPoint(x, y));
            EXPECT_EQ(box->cursor().shape(), shape) << b.name << " at " << x;
        }
    }
}

TEST_F(TextBoxes, MoveTheViewOfAWrappedTextAsTheTextEditDoes)
{
    make(Boxes[0].width);
    const QString wrapped = replyHex(21);
    setText(wrapped);
    ASSERT_GT(edit->document()->firstBlock().layout()->lineCount(), 1);
    expectSame("set");
    edit->setFocus();
    const Qt::Key keys[] = {Qt::Key_Down,  Qt::Key_Down, Qt::Key_Up,     Qt::Key_End,
                            Qt::Key_Home,  Qt::Key_Down, Qt::Key_PageUp, Qt::Key_PageDown,
                            Qt::Key_Space, Qt::Key_Left, Qt::Key_Right,  Qt::Key_Up};
    for (const Qt::Key key : keys) {
        keyClick(key);
        EXPECT_EQ(box->firstVisibleLine(), edit->verticalScrollBar()->value())
            << QKeySequence(key).toString().toStdString();
    }
    window->setFocus();
    expectSame("after the keys");

    // The wheel moves neither.
    keyClick(Qt::Key_Home);
    for (const int delta : {-120, 120, -360}) {
        const QPoint at(20, box->height() / 2);
        QWheelEvent onEdit(inEdit(at), edit->viewport()->mapToGlobal(inEdit(at)), QPoint(),
                           QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                           false);
        QApplication::sendEvent(edit->viewport(), &onEdit);
        QWheelEvent onBox(at, box->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &onBox);
        EXPECT_EQ(box->firstVisibleLine(), edit->verticalScrollBar()->value()) << delta;
    }
    setText(hexText(PollRequest(1)));
    expectSame("a short text after");
    setText(wrapped);
    expectSame("the wrapped text again");
}

// A right click brings the menu up at the pointer, with what the text
// edit's menu holds.
TEST_F(TextBoxes, OpenTheContextMenuWhereAskedFor)
{
    make(Boxes[2].width);
    setText(replyHex(7));
    box->selectAll();
    edit->selectAll();
    const QPoint at(10, box->height() / 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, box->mapToGlobal(at));
    QApplication::sendEvent(box, &event);
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    std::unique_ptr<QMenu> expected(edit->createStandardContextMenu());
    QStringList shown, wanted;
    for (const QAction *a : menu->actions())
        shown << a->text() + (a->isEnabled() ? "" : " (off)");
    for (const QAction *a : expected->actions())
        wanted << a->text() + (a->isEnabled() ? "" : " (off)");
    EXPECT_EQ(shown, wanted);
    EXPECT_EQ(menu->pos(), box->mapToGlobal(at));
    menu->close();
    EXPECT_TRUE(waitUntil([] { return !QApplication::activePopupWidget(); }));
}

// Assistive tools are told the same of both: a read-only text, its value,
// its selection and where its characters are.
TEST_F(TextBoxes, TellAssistiveToolsWhatTheTextEditTells)
{
    make(Boxes[2].width);
    setText(replyHex(15));
    edit->selectAll();
    box->selectAll();
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(edit);
    QAccessibleInterface *b = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->role(), a->role());
    EXPECT_EQ(b->state().readOnly, a->state().readOnly);
    EXPECT_EQ(b->state().multiLine, a->state().multiLine);
    EXPECT_EQ(b->state().focusable, a->state().focusable);
    EXPECT_EQ(b->text(QAccessible::Value), a->text(QAccessible::Value));
    QAccessibleTextInterface *ta = a->textInterface();
    QAccessibleTextInterface *tb = b->textInterface();
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(tb->characterCount(), ta->characterCount());
    EXPECT_EQ(tb->text(3, 8), ta->text(3, 8));
    EXPECT_EQ(tb->selectionCount(), ta->selectionCount());
    int sa = -1, ea = -1, sb = -1, eb = -1;
    ta->selection(0, &sa, &ea);
    tb->selection(0, &sb, &eb);
    EXPECT_EQ(std::make_pair(sb, eb), std::make_pair(sa, ea));
    // Where each character is on screen, each box at its own place: the
    // text edit rounds its line's height differently, and finds no offset
    // for a point at all here, so the box is held to its own answers.
    const QPoint shift = box->mapToGlobal(QPoint()) - edit->mapToGlobal(QPoint());
    for (const int offset : {0, 4, 20}) {
        const QRect ours = tb->characterRect(offset);
        const QRect theirs = ta->characterRect(offset).translated(shift);
        EXPECT_LE(qAbs(ours.left() - theirs.left()), 1) << offset;
        EXPECT_LE(qAbs(ours.right() - theirs.right()), 1) << offset;
        EXPECT_LE(qAbs(ours.top() - theirs.top()), 2) << offset;
        EXPECT_LE(qAbs(ours.bottom() - theirs.bottom()), 2) << offset;
        EXPECT_EQ(tb->offsetAtPoint(QPoint(ours.left() + ours.width() / 4, ours.center().y())),
                  offset);
    }
}

// A box keeps the layout of its text before, for the text's return; a new
// font or size must not bring the old one back. (The boxes are made tall
// enough here for the lines of the wrapped text.)
// In the window, a screen reader names each box by the caption before it
// and reads its text, with the role and state of a read-only text edit.
TEST(WindowTextBoxes, EachIsNamedByItsCaptionAndReadAsAReadOnlyText)
{
    WindowRig rig;
    ASSERT_TRUE(rig.enter());
    frmmain &w = rig.open();
    w.show();
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    QAccessibleInterface *plain = QAccessible::queryAccessibleInterface(&edit);
    ASSERT_TRUE(plain);
    const struct {
        TextBox *box;
        QString name, text;
    } cases[] = {
        {w.Text1(0), "Send", "01 03 00 00 00 05 85 C9 "},
        {w.Text2, "Receive", replyHex(15)},
        {w.Message_Show, "Message", Msg::CommOk},
    };
    for (const auto &c : cases) {
        c.box->setPlainText(c.text);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c.box);
        ASSERT_TRUE(a) << c.name.toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
        EXPECT_EQ(a->role(), plain->role()) << c.name.toStdString();
        EXPECT_TRUE(a->state().readOnly) << c.name.toStdString();
        EXPECT_EQ(a->text(QAccessible::Value), c.text) << c.name.toStdString();
        // An accessible name set on the box is its own, before any caption.
        c.box->setAccessibleName(QStringLiteral("own"));
        EXPECT_EQ(a->text(QAccessible::Name), "own") << c.name.toStdString();
        c.box->setAccessibleName({});
    }
}

TEST_F(TextBoxes, ShowAReturningTextInTheFontAndSizeOfNow)
{
    make(Boxes[2].width);
    const QString reply = replyHex(21);
    const std::function<void(QWidget *)> changes[] = {
        [](QWidget *w) { w->setFont(songFont(12)); },
        [](QWidget *w) { w->resize(tw(2415), tw(1200)); },
    };
    for (const auto &change : changes) {
        setText(reply);
        setText(QString());
        change(edit);
        change(box);
        setText(reply);
        expectSame("after a change while empty");
    }
}

} // namespace
