/*
 * Paints a round indicator, turns a left press and release inside a label into a signal, and
 * limits what the wheel and typed text do to combo boxes. The port list inherits the wheel rule
 * from the plain box and then cuts two of Qt's own connections.
 */
#include "app/widgets.h"

#include "serial/portcombo.h"

#include <QCompleter>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

CircleShape::CircleShape(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CircleShape::setFillColor(const QColor &color)
{
    m_fill = color;
    update();
}

void CircleShape::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The one pixel pen straddles the outline, so the diameter gives up a pixel: in a 20 by 20 box
    // it is 19, drawn from 0.5 to 19.5.
    const qreal d = qMin(width(), height()) - 1;
    const QRectF circle((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(m_fill);
    p.drawEllipse(circle);
}

void ClickLabel::mousePressEvent(QMouseEvent *event)
{
    // Assigned on every press, so pressing another button while the left one is held cancels the
    // click.
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *event)
{
    const bool inside = rect().contains(event->position().toPoint());
    if (m_pressed && event->button() == Qt::LeftButton && inside)
        emit clicked();
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
}

ComboBox::ComboBox(QWidget *parent) : QComboBox(parent)
{
    // Not Qt::WheelFocus: a turn of the wheel must not take the focus either.
    setFocusPolicy(Qt::StrongFocus);
}

void ComboBox::wheelEvent(QWheelEvent *event)
{
    if (!hasFocus()) {
        // Ignoring the event is what passes it on to the parent.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

PortCombo::PortCombo(QWidget *parent) : ComboBox(parent)
{
    // Must come first, since this creates the line edit used below.
    setEditable(true);
    // The box's own reactions to finished editing are what select a
    // matching entry; nothing else of the box hangs on them.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    if (QCompleter *completer = lineEdit()->completer())
        disconnect(completer, qOverload<const QModelIndex &>(&QCompleter::activated), this,
                   nullptr);
}

void PortCombo::showPopup()
{
    refreshPortTooltips(this);
    QComboBox::showPopup();
}
