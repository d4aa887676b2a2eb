/*
 * Builds the fonts and the logo pixmap the window uses. Each function returns a fresh value and
 * keeps no state between calls. Both font functions start from a default QFont and set family,
 * size and weight themselves; the logo is painted in fixed design units that one scale maps to the
 * requested size. The application object must exist first, since the desktop font is read from it
 * and QPixmap depends on it.
 */
#include "app/look.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

QFont songFont(double pointSize, bool bold)
{
    QFont f;
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                   QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN"),
                   QStringLiteral("AR PL UMing TW")});
    f.setPointSizeF(pointSize);
    f.setBold(bold);
    return f;
}

QFont windowFont()
{
    const QFont desktop = QGuiApplication::font();
    QFont f;
    // families() can be empty, and then the single family name is used.
    f.setFamilies(desktop.families().isEmpty() ? QStringList{desktop.family()}
                                               : desktop.families());
    // pointSizeF() is -1 for a font sized in pixels, so the pixel size is carried over instead.
    if (desktop.pointSizeF() > 0)
        f.setPointSizeF(desktop.pointSizeF());
    else
        f.setPixelSize(desktop.pixelSize());
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    return f;
}

QPixmap drawLogo(int width, int height)
{
    QPixmap pm(width, height);
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 68 x 39 grid and scaled, so icons of any size stay sharp.
    p.scale(width / 68.0, height / 39.0);
    const QColor blue(40, 80, 170);

    // A meter dial: an arc, scale ticks and a needle, beside a bold "Q".
    const QRectF dial(3, 5, 40, 40);
    p.setPen(QPen(blue, 3, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, counterclockwise from three o'clock. The arc spans
    // 20 to 160 degrees, as the ticks do: 20 + 35 * 4 = 160.
    p.drawArc(dial, 20 * 16, 140 * 16);
    p.setPen(QPen(blue, 1.5));
    const QPointF centre = dial.center();
    for (int i = 0; i <= 4; ++i) {
        // fromPolar starts at the origin, so each line is moved to the dial's centre; only the end
        // points, at radius 15 and 20, are joined.
        QLineF tick = QLineF::fromPolar(20, 20 + 35 * i);
        tick.translate(centre);
        QLineF inner = QLineF::fromPolar(15, 20 + 35 * i);
        inner.translate(centre);
        p.drawLine(inner.p2(), tick.p2());
    }
    p.setPen(QPen(QColor(200, 30, 30), 2, Qt::SolidLine, Qt::RoundCap));
    QLineF needle = QLineF::fromPolar(17, 60);
    needle.translate(centre);
    p.drawLine(needle);
    p.setBrush(blue);
    p.setPen(Qt::NoPen);
    p.drawEllipse(centre, 2.5, 2.5);

    QFont f;
    f.setPixelSize(26);
    f.setBold(true);
    p.setFont(f);
    p.setPen(blue);
    p.drawText(QRectF(42, 2, 68 - 42, 39 - 4), Qt::AlignCenter, QStringLiteral("Q"));
    return pm;
}
