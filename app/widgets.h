#pragma once

#include <QColor>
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
