#include "serial/portcombo.h"

#include "serial/qtserialline.h"
#include "state/appstate.h"

int listPosition(const QComboBox *combo)
{
    const int current = combo->currentIndex();
    if (current < 0 || combo->currentText() != combo->itemText(current))
        return -1;
    return current;
}

QString portTooltipText(const std::optional<PortDevice> &device)
{
    return device ? portDescription(*device) : Msg::NoSuchPort;
}

QString portTooltip(int port)
{
    return portTooltipText(resolvePort(port));
}

void refreshPortTooltips(QComboBox *combo)
{
    const QString folder = portsFolder();
    const QList<DetectedPort> detected = detectedPorts();
    for (int i = 0; i < combo->count(); ++i)
        combo->setItemData(i, portTooltipText(resolvePort(i + 1, folder, detected)),
                           Qt::ToolTipRole);
    const int current = listPosition(combo);
    combo->setToolTip(current < 0 ? QString()
                                  : combo->itemData(current, Qt::ToolTipRole).toString());
}
