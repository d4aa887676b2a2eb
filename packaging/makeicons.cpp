// Renders the desktop icon of the tool from the same logo the window shows,
// at each size the hicolor theme is asked for, so the icon never drifts from
// the logo. Usage: quorvel-make-icons OUTDIR SIZE...  (writes OUTDIR/quorvel-SIZE.png)

#include "app/look/look.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace
{

// The logo sits on a white field; its drawn part is what gets enlarged.
QRect drawnArea(const QImage &logo)
{
    QRect area;
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x)
            if (logo.pixel(x, y) != qRgb(255, 255, 255))
                area |= QRect(x, y, 1, 1);
    return area.adjusted(-1, -1, 1, 1).intersected(logo.rect());
}

QImage renderIcon(const QImage &logo, int size)
{
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    // A white plate with a blue rim keeps the logo readable on dark panels.
    const qreal rim = qMax(1.0, size / 32.0);
    const QRectF plate = QRectF(0, 0, size, size).adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2);
    QPainterPath path;
    path.addRoundedRect(plate, size / 6.0, size / 6.0);
    p.fillPath(path, Qt::white);
    p.setPen(QPen(QColor(40, 80, 170), rim));
    p.drawPath(path);

    const QRect area = drawnArea(logo);
    const QImage part = logo.copy(area);
    const qreal room = size - 2 * (rim + size / 16.0);
    const QSizeF fitted = QSizeF(part.size()).scaled(QSizeF(room, room), Qt::KeepAspectRatio);
    const QImage scaled =
        part.scaled(fitted.toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    p.drawImage(QPointF((size - scaled.width()) / 2.0, (size - scaled.height()) / 2.0), scaled);
    return icon;
}

} // namespace

int main(int argc, char *argv[])
{
    // Runs during the build, where there may be no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: quorvel-make-icons OUTDIR SIZE...\n");
        return 2;
    }
    const QDir out(args.at(1));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(args.at(1)));
        return 1;
    }
    const QImage logo = drawLogo(68 * 4, 39 * 4).toImage().convertToFormat(QImage::Format_RGB32);
    for (qsizetype i = 2; i < args.size(); ++i) {
        bool ok = false;
        const int size = args.at(i).toInt(&ok);
        if (!ok || size < 16 || size > 1024) {
            std::fprintf(stderr, "bad icon size %s\n", qPrintable(args.at(i)));
            return 2;
        }
        const QString file = out.filePath(QStringLiteral("quorvel-%1.png").arg(size));
        if (!renderIcon(logo, size).save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
