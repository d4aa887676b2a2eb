#include "portcombo.h"

#include "portmap.h"

void refreshPortTooltips(QComboBox *combo)
{
    const QString folder = portsFolder();
    const QList<DetectedPort> detected = detectedPorts();
    for (int i = 0; i < combo->count(); ++i)
        combo->setItemData(i, portTooltipText(resolvePort(i + 1, folder, detected)),
                           Qt::ToolTipRole);
    const int current = combo->currentIndex();
    combo->setToolTip(current < 0 ? QString()
                                  : combo->itemData(current, Qt::ToolTipRole).toString());
}

void PortCombo::showPopup()
{
    refreshPortTooltips(this);
    QComboBox::showPopup();
}
