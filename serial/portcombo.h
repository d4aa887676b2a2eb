#pragma once

#include "serial/portmap.h"

#include <QComboBox>
#include <optional>

class QWheelEvent;

// The list position the port number is taken from: the selected entry's, or
// -1 (no selected entry) once the box's text is not that entry's text, as
// after typing over it.
int listPosition(const QComboBox *combo);

// "/dev/ttyUSB0 — FT232R USB UART", or the missing-port message.
QString portTooltipText(const std::optional<PortDevice> &device);
QString portTooltip(int port);

// Sets each entry's tooltip to the device its port number names now (entry i
// is port i + 1), and the box's own tooltip to that of the selected entry.
void refreshPortTooltips(QComboBox *combo);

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

// A port list whose tooltips are brought up to date each time it drops down,
// since adapters come and go while the program runs.
class PortCombo : public ComboBox
{
    Q_OBJECT
public:
    using ComboBox::ComboBox;

    void showPopup() override;
};
