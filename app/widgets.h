#pragma once

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

// A filled circle, centred in its box, as wide as the box.
class CircleShape : public QWidget
{
    Q_OBJECT
public:
    explicit CircleShape(QWidget *parent = nullptr);
    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_fill = Qt::black;
};

// A label that reports a click (press and release inside it).
class ClickLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

// A combo box that leaves the mouse wheel to its parent unless it has the
// keyboard focus, so that scrolling past it cannot change the port or the
// polled address.
class ComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit ComboBox(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

// The port list: editable, but only an entry chosen from the list chooses a
// port. Qt's editable box selects the entry whose text matches the typed
// text when the text field loses the focus or takes Return; here typed
// text stays typed, so it names no port (see listPosition) until an entry
// is chosen again. Its tooltips are brought up to date each time it drops
// down, since adapters come and go while the program runs.
class PortCombo : public ComboBox
{
    Q_OBJECT
public:
    explicit PortCombo(QWidget *parent = nullptr);

    void showPopup() override;
};
