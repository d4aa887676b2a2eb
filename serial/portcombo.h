#pragma once

#include "serial/core/portmap.h"

#include <QComboBox>
#include <optional>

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
