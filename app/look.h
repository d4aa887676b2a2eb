#pragma once

#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QUrl>

// Layout is designed in twips; 15 twips are one pixel at 96 dpi and Qt scales
// logical pixels on high-DPI screens.
constexpr int tw(int twips)
{
    return (twips + 7) / 15;
}
inline QRect twRect(int left, int top, int width, int height)
{
    return QRect(tw(left), tw(top), tw(width), tw(height));
}

// The Song face the window is designed for, with the closest faces Linux has.
QFont songFont(double pointSize, bool bold = false);

// The desktop's default user-interface font, plain, with every property set
// so that a widget shows it as it is rather than merged with a bold frame's.
QFont windowFont();

// Our 68 x 39 logo, drawn rather than loaded so the binary needs no resources.
QPixmap drawLogo(int width = 68, int height = 39);

inline const QString MakerAddressText = QStringLiteral("www.skerrow.example");
inline const QUrl MakerUrl = QUrl(QStringLiteral("http://www.skerrow.example/"));
