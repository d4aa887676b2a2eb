#include "app/look/look.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <array>
#include <cmath>

namespace
{

const QStringList &songFamilies()
{
    static const QStringList families = {
        QStringLiteral("宋体"),           QStringLiteral("SimSun"),
        QStringLiteral("NSimSun"),        QStringLiteral("Noto Serif CJK SC"),
        QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW")};
    return families;
}

// The readings' digits may differ in width, so the widest is found from
// each character's advance (kerning between digits is not worth a face's
// while); the text is then measured whole. Below 65 the three decimals
// take any digits; at 65 they go up to 535.
QString widestReading(const QFontMetricsF &fm, const QString &decimalPoint,
                      const QStringList &units)
{
    std::array<qreal, 10> digit{};
    for (int d = 0; d < 10; ++d)
        digit[d] = fm.horizontalAdvance(QChar(u'0' + d));
    const auto width = [&](int v, int places) {
        qreal w = 0;
        for (int i = 0; i < places || v > 0; ++i, v /= 10)
            w += digit[v % 10];
        return w;
    };
    const auto widestUpTo = [&](int first, int last, int places) {
        int widest = first;
        for (int v = first + 1; v <= last; ++v)
            if (width(v, places) > width(widest, places))
                widest = v;
        return widest;
    };
    const int anyDecimals = widestUpTo(0, 999, 3);
    const int below65 = widestUpTo(0, 64, 1);
    const int at65 = widestUpTo(0, 535, 3);
    const bool low = width(below65, 1) + width(anyDecimals, 3) > width(65, 1) + width(at65, 3);
    const int whole = low ? below65 : 65;
    const int decimals = low ? anyDecimals : at65;
    const QString number = QString::number(whole) + decimalPoint +
                           QStringLiteral("%1").arg(decimals, 3, 10, QLatin1Char('0'));
    QString text;
    for (const QString &unit : units)
        if (fm.horizontalAdvance(number + unit) > fm.horizontalAdvance(text))
            text = number + unit;
    return text;
}

} // namespace

QFont songFont(double pointSize, bool bold)
{
    QFont f;
    f.setFamilies(songFamilies());
    f.setPointSizeF(pointSize);
    f.setBold(bold);
    return f;
}

QFont readingFont(double pointSize, const QString &decimalPoint, const QStringList &units,
                  const std::function<qreal(const QFont &)> &room)
{
    const auto fits = [&](const QFont &f) {
        const QFontMetricsF fm(f);
        return fm.horizontalAdvance(widestReading(fm, decimalPoint, units)) <= room(f);
    };
    const QFont song = songFont(pointSize);
    if (fits(song))
        return song;

    // Another Song face first: the label keeps its size.
    const QString inUse = QFontInfo(song).family();
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : songFamilies()) {
        if (family.compare(inUse, Qt::CaseInsensitive) == 0 ||
            !installed.contains(family, Qt::CaseInsensitive))
            continue;
        QFont f = song;
        QStringList families = songFamilies();
        families.removeOne(family);
        families.prepend(family);
        f.setFamilies(families);
        if (fits(f))
            return f;
    }

    // The face in use, a little smaller: from a proportional guess, down
    // until the text fits, then up while the next step still fits.
    QFont f = song;
    const QFontMetricsF fm(song);
    const qreal wide = fm.horizontalAdvance(widestReading(fm, decimalPoint, units));
    qreal size = std::floor(pointSize * qMax<qreal>(room(song), 1) / wide * 4) / 4;
    const auto at = [&](qreal s) {
        f.setPointSizeF(s);
        return f;
    };
    while (size > 1 && !fits(at(size)))
        size -= 0.25;
    while (size + 0.25 < pointSize && fits(at(size + 0.25)))
        size += 0.25;
    return at(qMax<qreal>(size, 1));
}

QFont windowFont()
{
    const QFont desktop = QGuiApplication::font();
    QFont f;
    f.setFamilies(desktop.families().isEmpty() ? QStringList{desktop.family()}
                                               : desktop.families());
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
    p.drawArc(dial, 20 * 16, 140 * 16);
    p.setPen(QPen(blue, 1.5));
    const QPointF centre = dial.center();
    for (int i = 0; i <= 4; ++i) {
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
