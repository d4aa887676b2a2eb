#include "serial/portcombo.h"

#include "serial/line/systemline.h"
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
    if (!device)
        return Msg::NoSuchPort;
    // How the number came to name it: by the user's link, or by counting.
    return portDescription(*device) +
           (device->counted == 0
                ? QStringLiteral("（端口文件夹中的链接）")
                : QStringLiteral("（检测到的第 %1 个串口：先 ttyUSB，再 ttyACM，再其它）")
                      .arg(device->counted));
}

QString portTooltip(int port)
{
    return portTooltipText(resolvePort(port));
}

void refreshPortTooltips(QComboBox *combo)
{
    // Folder and detected ports are read once before the loop, so the entries are all judged
    // against the same list and the system is not asked again for each one.
    const QString folder = portsFolder();
    const QList<DetectedPort> detected = detectedPorts();
    for (int i = 0; i < combo->count(); ++i)
        combo->setItemData(i, portTooltipText(resolvePort(i + 1, folder, detected)),
                           Qt::ToolTipRole);
    const int current = listPosition(combo);
    combo->setToolTip(current < 0 ? QString()
                                  : combo->itemData(current, Qt::ToolTipRole).toString());
}
