#pragma once

#include "state/textview.h"

#include <QBasicTimer>
#include <QFrame>
#include <QTextLayout>
#include <memory>

class QMenu;
class QMimeData;

// The window's read-only text boxes. They show and do what a read-only
// QPlainTextEdit without scroll bars does: the same frame, background,
// margin and wrapping, selection by mouse (double-click a word, triple-click
// all), Ctrl+A and Ctrl+C, copying from the context menu, dragging the
// selection out, the keys that move the view of a text longer than the box,
// and no caret; assistive tools read it as a read-only text, as they read
// the text edit. The boxes change their texts twice a second while polling,
// so a new text is laid out once and painted from that one layout; there is
// no document, undo stack, cursor or scroll area to reset.
class TextBox : public QFrame, public TextView
{
    Q_OBJECT
public:
    explicit TextBox(QWidget *parent = nullptr);

    QString toPlainText() const override { return m_text; }
    // As a text edit's: the selection goes and the view returns to the top
    // (for a text that wraps onto lines taller than the box, to where a text
    // edit would put it). The same text again is not laid out again.
    void setPlainText(const QString &text) override;
    // Space between the frame and the text, on every side.
    void setDocumentMargin(qreal margin);

    bool hasSelectedText() const { return m_anchor != m_position; }
    QString selectedText() const;
    // Where a click or the end of a selection left the text cursor.
    int cursorPosition() const { return m_position; }
    // From start, length characters (negative: to the left of start).
    void setSelection(int start, int length);
    int selectionStart() const { return qMin(m_anchor, m_position); }
    int selectionEnd() const { return qMax(m_anchor, m_position); }
    // Where `position` is drawn in the box, one character wide, and the
    // position nearest to `point`: for assistive tools.
    QRect characterRect(int position) const;
    int positionAt(QPointF point) const;
    // The first line in view of a text that wraps onto more lines than fit.
    int firstVisibleLine() const { return m_top; }

    // What copying puts on the clipboard: the selection as plain text and,
    // for editors that take formatting, as HTML and ODF in the box's font.
    QMimeData *createMimeDataFromSelection() const;
    QMenu *createStandardContextMenu(QWidget *parent = nullptr);

public slots:
    void selectAll();
    void copy() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void layOutText();
    void layOutAgain();
    QRectF textArea() const;
    qreal lineOffset(int top) const;
    int lastTop() const;
    int pageLines() const;
    void scrollTo(int top);
    void ensurePositionVisible();
    void select(int anchor, int position);
    void extendSelectionTo(int position);
    void setClipboardSelection() const;
    void startDrag();

    QString m_text;
    std::unique_ptr<QTextLayout> m_layout = std::make_unique<QTextLayout>();
    QString m_previousText;
    std::unique_ptr<QTextLayout> m_previous = std::make_unique<QTextLayout>();
    bool m_previousValid = false;
    qreal m_margin = 4;
    int m_anchor = 0;
    int m_position = 0;
    int m_top = 0;
    // A double-click selects words, and dragging after it goes on by words.
    int m_wordStart = -1;
    int m_wordEnd = -1;
    bool m_selecting = false;
    bool m_mightDrag = false;
    QPoint m_pressPoint;
    QBasicTimer m_tripleClick;
    QPoint m_tripleClickPoint;
};
