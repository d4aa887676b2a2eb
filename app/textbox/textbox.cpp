/*
 * Shows a read-only text in a frame and answers the mouse, keys, clipboard and assistive tools
 * much as a text edit does, on a bare text layout. layOutText breaks the text into lines;
 * painting, hit-testing and scrolling read those lines together with m_top, the first line in
 * view. The selection is the pair m_anchor and m_position, offsets in m_text, which select changes
 * and a new text resets to 0. After a change of font or size the lines must be laid out before
 * m_top is bounded, since the bound counts them.
 */
#include "app/textbox/textbox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyleHints>
#include <QStyleOption>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <cmath>

namespace
{
// The words of a text as a text edit finds them on a double-click. Only a
// double-click asks, so a document is worth building for it.
std::pair<int, int> wordAt(const QString &text, const QFont &font, int position)
{
    // In "01 03", position 1 gives the pair 0 and 2. The position must lie within the text, which
    // positionAt ensures for its callers.
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setPlainText(text);
    QTextCursor c(&doc);
    c.setPosition(position);
    c.select(QTextCursor::WordUnderCursor);
    return {c.selectionStart(), c.selectionEnd()};
}

// A box's caption, for a screen reader to name it by where no label is its
// buddy (Qt names it by that one): the label just left of it on its row, as
// the window lays its captions out ("Send:" before the box), without the
// colon.
QString captionOf(const QWidget *box)
{
    const QWidget *parent = box->parentWidget();
    if (!parent)
        return {};
    const QRect at = box->geometry();
    const QLabel *nearest = nullptr;
    for (const QObject *child : parent->children()) {
        const auto *label = qobject_cast<const QLabel *>(child);
        if (!label)
            continue;
        const QRect r = label->geometry();
        // A label counts if it ends at or before the box's left edge and shares some height with
        // the box. Of several, the one reaching furthest right wins.
        if (r.right() <= at.left() && r.bottom() >= at.top() && r.top() <= at.bottom() &&
            (!nearest || r.right() > nearest->geometry().right()))
            nearest = label;
    }
    if (!nearest)
        return {};
    // Trimmed before the colon is looked for, so that it is the last character, and again after,
    // so that "Send :" becomes "Send".
    QString text = nearest->text().trimmed();
    if (text.endsWith(u':') || text.endsWith(u'：'))
        text.chop(1);
    return text.trimmed();
}

// What assistive tools see of a box: a read-only text, its selection and
// where each character is, as they see a read-only text edit, and named by
// its caption.
class TextBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TextBoxAccessible(TextBox *box) : QAccessibleWidget(box, QAccessible::EditableText) {}

    // The cast relies on textBoxAccessible, which makes this interface for objects of class
    // TextBox.
    TextBox *box() const { return static_cast<TextBox *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return box()->toPlainText();
        if (t == QAccessible::Name) {
            // An accessible name or a buddy label comes first; the caption is looked up when Qt
            // has no name to give.
            const QString own = QAccessibleWidget::text(t);
            return own.isEmpty() ? captionOf(box()) : own;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }
    void *interface_cast(QAccessible::InterfaceType t) override
    {
        // The cast must come before the pointer turns into void: the text interface is a second
        // base and has its own address within the object.
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        if (index == 0 && box()->hasSelectedText()) {
            *start = box()->selectionStart();
            *end = box()->selectionEnd();
        }
    }
    int selectionCount() const override { return box()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override
    {
        // The selection collapses onto the text cursor, which stays where it is.
        if (index == 0)
            box()->setSelection(box()->cursorPosition(), 0);
    }
    void setSelection(int index, int start, int end) override
    {
        // A start beyond the end gives a negative length and so a backward selection: 8 and 3
        // become length -5, with the anchor at 8 and the cursor at 3.
        if (index == 0)
            box()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return box()->cursorPosition(); }
    void setCursorPosition(int position) override { box()->setSelection(position, 0); }
    QString text(int start, int end) const override
    {
        return box()->toPlainText().mid(start, end - start);
    }
    int characterCount() const override { return int(box()->toPlainText().size()); }
    QRect characterRect(int offset) const override
    {
        const QRect r = box()->characterRect(offset);
        return QRect(box()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        // The nearer edge of a character decides, so a point in its left half gives the
        // character's own offset and one in its right half the next.
        return box()->positionAt(box()->mapFromGlobal(point));
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return QString();
    }
};

QAccessibleInterface *textBoxAccessible(const QString &className, QObject *object)
{
    // Null for other classes lets Qt go on to its other factories.
    if (className == QLatin1String("TextBox") && object && object->isWidgetType())
        return new TextBoxAccessible(static_cast<TextBox *>(object));
    return nullptr;
}

QString withShortcut(const QString &text, QKeySequence::StandardKey key)
{
    if (!QGuiApplication::styleHints()->showShortcutsInContextMenus())
        return text;
    // The tab puts the key in the menu's shortcut column. It is text only: the action gets no
    // shortcut, and keyPressEvent answers the key.
    return text + u'\t' + QKeySequence(key).toString(QKeySequence::NativeText);
}
} // namespace

TextBox::TextBox(QWidget *parent) : QFrame(parent)
{
    // The static runs once, with the first box made, so the factory is installed a single time
    // however many boxes follow.
    static const bool accessible = [] {
        QAccessible::installFactory(textBoxAccessible);
        return true;
    }();
    Q_UNUSED(accessible);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    // The I-beam over the text only; the frame keeps the arrow, as a text
    // edit's frame around its viewport does.
    setMouseTracking(true);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAttribute(Qt::WA_KeyCompression, false);
    // Comes after the frame style, because the wrap width is taken from the contents rectangle
    // inside the frame.
    layOutText();
}

void TextBox::setPlainText(const QString &text)
{
    const bool changed = text != m_text;
    const bool selected = m_anchor != 0 || m_position != 0;
    const int top = m_top;
    if (changed && QAccessible::isActive()) {
        // Sent while m_text still holds the old text, as the event carries both the old and the
        // new.
        QAccessibleTextUpdateEvent event(this, 0, m_text, text);
        QAccessible::updateAccessibility(&event);
    }
    if (changed) {
        // The boxes go back and forth between a text and none, so the
        // layout of the text before is kept for its return.
        std::swap(m_layout, m_previous);
        // Compared before m_previousText is overwritten. With "" shown and "01 03" kept, setting
        // "01 03" swaps its finished layout back in and keeps that of "". For a third text the
        // swapped-in layout is laid out afresh.
        const bool reuse = m_previousValid && m_previousText == text;
        m_previousText = m_text;
        // The layout just swapped out was current for m_text, so it can be kept even if the one
        // before it was stale.
        m_previousValid = true;
        m_text = text;
        if (!reuse)
            layOutText();
    }
    // The same text set again also clears the selection and returns the view to its start.
    m_anchor = m_position = 0;
    m_top = 0;
    m_wordStart = m_wordEnd = -1;
    m_mightDrag = false;
    // Where a text edit puts its view after a new text: the first line of a
    // text that wraps, if taller than the box, is scrolled past.
    ensurePositionVisible();
    // Setting an unchanged, unselected and unscrolled text costs no repaint. The frame is left
    // out, so paintEvent need not draw it.
    if (changed || selected || m_top != top)
        update(contentsRect());
}

void TextBox::setDocumentMargin(qreal margin)
{
    m_margin = margin;
    layOutAgain();
    update();
}

QString TextBox::selectedText() const
{
    return m_text.mid(selectionStart(), selectionEnd() - selectionStart());
}

void TextBox::setSelection(int start, int length)
{
    // The end is counted from the start as given, then bounded: -2 with length 5 selects 0 to 3,
    // and 0 with length -1 in an empty text selects nothing.
    const int anchor = qBound(0, start, int(m_text.size()));
    select(anchor, qBound(0, start + length, int(m_text.size())));
}

void TextBox::selectAll()
{
    select(0, int(m_text.size()));
}

void TextBox::copy() const
{
    // With nothing selected the clipboard keeps what it holds.
    if (hasSelectedText())
        QGuiApplication::clipboard()->setMimeData(createMimeDataFromSelection());
}

// Builds a document of the whole text and cuts the selection out of it, so that HTML, Markdown and
// ODF come from the same writers a text edit uses. The caller owns the result until it hands it to
// the clipboard or a drag.
QMimeData *TextBox::createMimeDataFromSelection() const
{
    QTextDocument doc;
    doc.setDefaultFont(font());
    doc.setPlainText(m_text);
    QTextCursor c(&doc);
    c.setPosition(m_anchor);
    c.setPosition(m_position, QTextCursor::KeepAnchor);
    const QTextDocumentFragment fragment(c);
    auto *data = new QMimeData;
    data->setData(QStringLiteral("text/html"), fragment.toHtml().toUtf8());
    data->setData(QStringLiteral("text/markdown"), fragment.toMarkdown().toUtf8());
    QBuffer odf;
    QTextDocumentWriter writer(&odf, "ODF");
    // The writer opens the buffer itself; the format is offered only if the writing succeeds.
    if (writer.write(fragment))
        data->setData(QStringLiteral("application/vnd.oasis.opendocument.text"), odf.data());
    data->setText(fragment.toPlainText());
    return data;
}

// The caller must see to the menu's deletion; failing that, it goes with its parent. What is
// enabled is settled here, from the text and selection at this moment.
QMenu *TextBox::createStandardContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent ? parent : this);
    QAction *copyAction =
        menu->addAction(withShortcut(QCoreApplication::translate("QWidgetTextControl", "&Copy"),
                                     QKeySequence::Copy),
                        this, &TextBox::copy);
    copyAction->setEnabled(hasSelectedText());
    copyAction->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy")));
    copyAction->setObjectName(QStringLiteral("edit-copy"));
    menu->addSeparator();
    QAction *all = menu->addAction(
        withShortcut(QCoreApplication::translate("QWidgetTextControl", "Select All"),
                     QKeySequence::SelectAll),
        this, &TextBox::selectAll);
    all->setEnabled(!m_text.isEmpty());
    all->setIcon(QIcon::fromTheme(QStringLiteral("edit-select-all")));
    all->setObjectName(QStringLiteral("select-all"));
    return menu;
}

// A new font, size or margin leaves the kept layout stale too.
void TextBox::layOutAgain()
{
    // Only the layout in use is redone now; the other waits until setPlainText needs it.
    m_previousValid = false;
    layOutText();
}

void TextBox::layOutText()
{
    QString shown = m_text;
    // The layout breaks lines at a line separator, not at a newline. One character replaces one,
    // so offsets in the layout and in m_text stay equal.
    shown.replace(u'\n', QChar::LineSeparator);
    m_layout->setText(shown);
    m_layout->setFont(font());
    QTextOption option;
    // Breaks between words where it can, and inside a word too long for the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout->setTextOption(option);
    // Keeps the shaped text after the layout ends, so that painting need not shape it again.
    m_layout->setCacheEnabled(true);
    const qreal width = contentsRect().width() - 2 * m_margin;
    qreal y = 0;
    m_layout->beginLayout();
    for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
        // A line needs its width before its height is known, so the position of the next line is
        // worked out after that.
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(m_margin, y));
        y += line.height();
        // A negative leading draws the next line closer, by whole pixels: with height 14 and
        // leading -1.5, y grows by 14 - 1 = 13.
        if (line.leading() < 0)
            y += std::ceil(line.leading());
    }
    m_layout->endLayout();
}

QRectF TextBox::textArea() const
{
    return QRectF(contentsRect());
}

// The text's vertical place in the box with `top` as the first line in view:
// the margin above the first line, none above any other.
qreal TextBox::lineOffset(int top) const
{
    if (top == 0)
        return m_margin;
    if (top <= m_layout->lineCount())
        return -m_layout->lineAt(top - 1).naturalTextRect().bottom();
    return 0;
}

// The lines that fit whole at the bottom decide how far the view goes, as
// in a text edit: a text whose last line is taller than the box can be
// scrolled one line past its end.
int TextBox::lastTop() const
{
    return qMax(0, m_layout->lineCount() - pageLines());
}

int TextBox::pageLines() const
{
    const int count = m_layout->lineCount();
    if (count == 0)
        return 0;
    // With contents 19 high, margin 1 and three lines of 14, visible is 17 and height 43. Lines
    // starting above 26 are passed over, those at 0 and 14, so one line fits and lastTop is 2.
    // With contents 10 high none fits, and lastTop is 3.
    const qreal visible = contentsRect().height() - m_margin - 1;
    const qreal height = m_layout->lineAt(count - 1).naturalTextRect().bottom() + m_margin;
    if (height <= visible)
        return count;
    int first = 0;
    while (first < count && m_layout->lineAt(first).naturalTextRect().top() < height - visible)
        ++first;
    return count - first;
}

void TextBox::scrollTo(int top)
{
    // Bounded here, so the key handler can pass a top below 0 or past the end.
    top = qBound(0, top, lastTop());
    if (top == m_top)
        return;
    m_top = top;
    update(contentsRect());
}

// Brings the text cursor's line into view the way a text edit does.
void TextBox::ensurePositionVisible()
{
    if (m_layout->lineCount() == 0)
        return;
    const QRectF view = textArea();
    const QTextLine line = m_layout->lineForTextPosition(m_position);
    if (!line.isValid())
        return;
    const QRectF lineRect = line.naturalTextRect();
    const qreal offset = lineOffset(m_top);
    const int cursorTop = int(std::floor(lineRect.top() + offset));
    const int cursorBottom = cursorTop + int(std::ceil(line.height())) - 1;
    // The cursor's line is already whole in view, so the view does not move.
    if (cursorTop >= 0 && cursorBottom <= int(view.height()) - 1)
        return;
    const qreal visibleTop = -offset;
    const qreal visibleBottom = visibleTop + view.height();
    // Looks for the first line from which the cursor's line still fits, margin included. In a view
    // 30 high with lines of 14 and margin 1, a cursor on the fourth line ends at 56: 57 - 0 and 57
    // - 14 are too much, 57 - 28 = 29 fits, so m_top becomes 2.
    if (lineRect.bottom() >= visibleBottom) {
        const qreal h = lineRect.bottom();
        int l = 0;
        while (l < m_layout->lineCount() &&
               h + m_margin - m_layout->lineAt(l).naturalTextRect().top() > view.height())
            ++l;
        // Past the last line: the view stays where it starts.
        m_top = l < m_layout->lineCount() ? l : 0;
    } else if (lineRect.top() < visibleTop) {
        // The line lies above the view and becomes its first.
        m_top = line.lineNumber();
    }
    m_top = qBound(0, m_top, lastTop());
}

QRect TextBox::characterRect(int position) const
{
    const QTextLine line = m_layout->lineForTextPosition(position);
    if (!line.isValid())
        return QRect();
    const qreal x = line.cursorToX(position);
    // At the end of a line there is no next character, so both edges coincide and the width is
    // held to at least 1.
    const qreal next = line.cursorToX(qMin(position + 1, line.textStart() + line.textLength()));
    const QPointF origin = textArea().topLeft() + QPointF(0, lineOffset(m_top));
    return QRectF(origin + QPointF(x, line.y()), QSizeF(qMax<qreal>(next - x, 1), line.height()))
        .toAlignedRect();
}

int TextBox::positionAt(QPointF point) const
{
    // Turned into the layout's coordinates, so a point above or below the box finds lines scrolled
    // out of view, and a drag out of the box can reach them.
    const QPointF at = point - textArea().topLeft() - QPointF(0, lineOffset(m_top));
    int position = 0;
    for (int i = 0; i < m_layout->lineCount(); ++i) {
        const QTextLine line = m_layout->lineAt(i);
        const QRectF r = line.naturalTextRect();
        // Above the first line this gives 0; between two lines, the end of the upper one. Below
        // the last line the loop runs out and gives that line's end.
        if (r.top() > at.y())
            return qMin(position, line.textStart());
        if (r.bottom() <= at.y()) {
            position = line.textStart() + line.textLength();
            continue;
        }
        return line.xToCursor(at.x(), QTextLine::CursorBetweenCharacters);
    }
    return position;
}

// Both offsets must already lie within the text; nothing is bounded here.
void TextBox::select(int anchor, int position)
{
    if (anchor == m_anchor && position == m_position)
        return;
    const bool moved = position != m_position;
    m_anchor = anchor;
    m_position = position;
    if (QAccessible::isActive()) {
        QAccessibleTextSelectionEvent event(this, anchor, position);
        QAccessible::updateAccessibility(&event);
    }
    // If just the anchor changes, a view moved by the keys stays where it is.
    if (moved)
        ensurePositionVisible();
    update(contentsRect());
}

void TextBox::extendSelectionTo(int position)
{
    // No word was chosen by a double-click, so the selection follows the pointer character by
    // character.
    if (m_wordStart < 0) {
        select(m_anchor, position);
        return;
    }
    if (position >= m_wordStart && position <= m_wordEnd) {
        select(m_wordStart, m_wordEnd);
        return;
    }
    // The word first chosen stays selected; the other end snaps to the
    // nearer edge of the word under the pointer.
    const auto [start, end] = wordAt(m_text, font(), position);
    // In "01 03 00" with "03" chosen (3 to 5), position 7 is as near to 6 as to 8; a tie takes the
    // end, giving 3 to 8. Position 0 takes the start of "01", giving 5 to 0, so that "03" stays
    // selected.
    const int to = position - start < end - position ? start : end;
    select(position < m_wordStart ? m_wordEnd : m_wordStart, to);
}

void TextBox::setClipboardSelection() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Applies on platforms with a separate mouse selection, such as X11.
    if (hasSelectedText() && clipboard->supportsSelection())
        clipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
}

void TextBox::startDrag()
{
    // Cleared first, because exec does not return until the drag is over.
    m_mightDrag = false;
    auto *drag = new QDrag(this);
    drag->setMimeData(createMimeDataFromSelection());
    // Copy is the one action offered, so a drop cannot ask for the text to be moved out.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void TextBox::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QRect contents = contentsRect();
    p.fillRect(contents & event->rect(), palette().brush(QPalette::Base));
    // A new text repaints the inside only; the style's frame costs as much
    // to draw as the text.
    if (!contents.contains(event->rect()))
        drawFrame(&p);
    if (m_text.isEmpty())
        return;
    // Keeps lines that are partly scrolled out from being drawn over the frame.
    p.setClipRect(contents & event->rect());
    p.setPen(palette().text().color());
    QList<QTextLayout::FormatRange> selections;
    if (hasSelectedText()) {
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        QTextLayout::FormatRange range;
        // The anchor may lie after the cursor, while a format range needs its start and a positive
        // length.
        range.start = qMin(m_anchor, m_position);
        range.length = qAbs(m_position - m_anchor);
        range.format.setBackground(palette().brush(group, QPalette::Highlight));
        range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
        QStyleOption option;
        option.initFrom(this);
        if (style()->styleHint(QStyle::SH_RichText_FullWidthSelection, &option, this))
            range.format.setProperty(QTextFormat::FullWidthSelection, true);
        selections << range;
    }
    // The lines already carry the left margin in their own positions, so only the top offset
    // accounts for a margin here.
    m_layout->draw(&p, QPointF(contents.left(), contents.top() + lineOffset(m_top)), selections,
                   QRectF(contents & event->rect()));
}

void TextBox::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    layOutAgain();
    // A wider or taller box may need fewer tops than before, so the old one is bounded against the
    // new lines.
    m_top = qBound(0, m_top, lastTop());
}

void TextBox::changeEvent(QEvent *event)
{
    // The base class goes first, since a new style can change the frame's width and with it the
    // contents rectangle.
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        layOutAgain();
        m_top = qBound(0, m_top, lastTop());
        update();
    }
}

// The selection turns from the active to the inactive colours.
void TextBox::focusInEvent(QFocusEvent *event)
{
    QFrame::focusInEvent(event);
    if (hasSelectedText())
        update(contentsRect());
}

void TextBox::focusOutEvent(QFocusEvent *event)
{
    QFrame::focusOutEvent(event);
    if (hasSelectedText())
        update(contentsRect());
}

// A read-only text edit's keys: select all and copy; the rest move the view
// of a text longer than the box, never a caret.
void TextBox::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::SelectAll) {
        selectAll();
        // Done for the key and not in selectAll, so the menu's Select All leaves the mouse
        // selection's clipboard alone.
        setClipboardSelection();
    } else if (event == QKeySequence::Copy) {
        copy();
    } else if (event->key() == Qt::Key_Space) {
        const bool back = event->modifiers() & Qt::ShiftModifier;
        // Shift+Space goes back a page. Where no line fits whole, pageLines is 0 and the view
        // stays.
        scrollTo(m_top + (back ? -pageLines() : pageLines()));
    } else if (event->key() == Qt::Key_Home && event->modifiers() == Qt::NoModifier) {
        scrollTo(0);
    } else if (event->key() == Qt::Key_End && event->modifiers() == Qt::NoModifier) {
        scrollTo(lastTop());
    } else if (event == QKeySequence::MoveToPreviousPage) {
        scrollTo(m_top - pageLines());
    } else if (event == QKeySequence::MoveToNextPage) {
        scrollTo(m_top + pageLines());
    } else if (event->key() == Qt::Key_Up) {
        scrollTo(m_top - 1);
    } else if (event->key() == Qt::Key_Down) {
        scrollTo(m_top + 1);
    } else if (event->key() != Qt::Key_Left && event->key() != Qt::Key_Right) {
        event->ignore();
        return;
    }
    event->accept();
}

void TextBox::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // The selection survives a right click, so the menu's Copy can act on it.
        event->ignore();
        return;
    }
    const QPointF point = event->position();
    const int position = positionAt(point);
    // A press near the last double-click while its timer runs is a third click. With a drag
    // distance of 10, a point 4 across and 3 down is 7 away and counts.
    if (m_tripleClick.isActive() && (point.toPoint() - m_tripleClickPoint).manhattanLength() <
                                        QApplication::startDragDistance()) {
        m_tripleClick.stop();
        // With the whole text as the chosen word, a drag that follows keeps all of it selected.
        m_wordStart = 0;
        m_wordEnd = int(m_text.size());
        m_selecting = true;
        select(0, int(m_text.size()));
        return;
    }
    m_pressPoint = point.toPoint();
    if (event->modifiers() == Qt::ShiftModifier) {
        m_selecting = true;
        // The word bounds are not reset before this, so a shift-click after a double-click extends
        // by words.
        extendSelectionTo(position);
        return;
    }
    m_wordStart = m_wordEnd = -1;
    const int start = qMin(m_anchor, m_position);
    const int end = qMax(m_anchor, m_position);
    if (hasSelectedText() && position >= start && position <= end) {
        // A press on the selection, either end included, does not clear it yet: a move may drag it
        // out, and a release without one clears it.
        m_mightDrag = true;
        return;
    }
    m_selecting = true;
    select(position, position);
}

void TextBox::mouseMoveEvent(QMouseEvent *event)
{
    const Qt::CursorShape shape =
        contentsRect().contains(event->position().toPoint()) ? Qt::IBeamCursor : Qt::ArrowCursor;
    if (cursor().shape() != shape)
        setCursor(shape);
    // Moves without a button arrive too, because of mouse tracking; they serve the pointer's shape
    // alone.
    if (!(event->buttons() & Qt::LeftButton))
        return;
    if (m_mightDrag) {
        if ((event->position().toPoint() - m_pressPoint).manhattanLength() >
            QApplication::startDragDistance())
            startDrag();
        return;
    }
    if (m_selecting)
        extendSelectionTo(positionAt(event->position()));
}

void TextBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (m_mightDrag) {
        // The press never became a drag, so it counts as a plain click and puts the cursor at the
        // release point.
        m_mightDrag = false;
        const int position = positionAt(event->position());
        select(position, position);
    }
    if (m_selecting) {
        m_selecting = false;
        setClipboardSelection();
    }
}

void TextBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const int position = positionAt(event->position());
    m_mightDrag = false;
    m_selecting = true;
    if (!m_text.isEmpty()) {
        const auto [start, end] = wordAt(m_text, font(), position);
        // Kept for extendSelectionTo, so that moving on with the button held selects by words.
        m_wordStart = start;
        m_wordEnd = end;
        select(start, end);
        setClipboardSelection();
    } else {
        select(position, position);
    }
    m_tripleClickPoint = event->position().toPoint();
    // The timer marks the time in which a press counts as the third click.
    m_tripleClick.start(QApplication::doubleClickInterval(), this);
}

void TextBox::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu();
    // popup returns at once, so the menu must delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void TextBox::timerEvent(QTimerEvent *event)
{
    // Stopped at its first tick, as the timer would otherwise repeat; later presses are ordinary
    // clicks again.
    if (event->timerId() == m_tripleClick.timerId())
        m_tripleClick.stop();
    else
        QFrame::timerEvent(event);
}
