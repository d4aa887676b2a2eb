#pragma once

#include <QComboBox>

// Sets each entry's tooltip to the device its port number names now (entry i
// is port i + 1), and the box's own tooltip to that of the selected entry.
void refreshPortTooltips(QComboBox *combo);

// A port list whose tooltips are brought up to date each time it drops down,
// since adapters come and go while the program runs.
class PortCombo : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    void showPopup() override;
};
