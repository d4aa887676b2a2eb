#pragma once

#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QUrl>
#include <functional>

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

// The font of the value labels, which show a reading from 0.000 to 65.535
// with `decimalPoint` and one of `units`: songFont(pointSize) when the widest
// such text fits in the `room` (in pixels) that a label in that font leaves
// for it. Otherwise the first other installed Song face in which it fits,
// and where none does, the face songFont falls back to at the largest
// quarter-point size at which it fits. Song faces differ most in how wide
// their Latin letters are, and a text wider than the label loses its first
// digit.
QFont readingFont(double pointSize, const QString &decimalPoint, const QStringList &units,
                  const std::function<qreal(const QFont &)> &room);

// The desktop's default user-interface font, plain, with every property set
// so that a widget shows it as it is rather than merged with a bold frame's.
QFont windowFont();

// Our 68 x 39 logo, drawn rather than loaded so the binary needs no resources.
QPixmap drawLogo(int width = 68, int height = 39);

inline const QString MakerAddressText = QStringLiteral("www.skerrow.example");
inline const QUrl MakerUrl = QUrl(QStringLiteral("http://www.skerrow.example/"));
