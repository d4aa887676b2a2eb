// A recorded workbook as LibreOffice prints it: the page of the charts shows
// the three curves, drawn across the time axis.
#include "recording/core/bookrows.h"
#include "recording/core/xlsxfile.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <gtest/gtest.h>

namespace
{
// Runs program to its end; the output, or the reason it failed.
struct Finished {
    bool ok = false;
    QString output;
};

Finished run(const QString &program, const QStringList &args, int deadlineMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(deadlineMs)) {
        p.kill();
        p.waitForFinished(5000);
        return {false, program + QStringLiteral(" did not finish: ") +
                           QString::fromLocal8Bit(p.readAll())};
    }
    const QString out = QString::fromLocal8Bit(p.readAll());
    return {p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, out};
}

// A quarter of an hour of a battery discharging into a load that steps up
// half way, a reading every 500 ms.
void fillDischarge(SheetModel &sheet, int readings)
{
    writeHeaderRow(sheet);
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));
    for (int i = 0; i < readings; ++i) {
        const double volts = 12.6 - 0.6 * i / readings - 0.01 * std::sin(i / 7.0);
        const double milliamps = (i < readings / 2 ? 850.0 : 1200.0) + 5 * std::sin(i / 3.0);
        const auto text = [](double v, const char *unit) {
            return QString::number(v, 'f', 3) + QLatin1String(unit);
        };
        writeReadingRow(sheet, {i + 1,
                                localStamp(t0.addMSecs(500LL * i)),
                                {text(volts, "V"), text(milliamps, "mA"),
                                 text(volts * milliamps / 1000, "W")}});
    }
}

// Where a page has pixels of a strong colour: the series lines, not text,
// grid or frame, which are black or grey. Rows with such pixels that lie
// close together make one band, one chart's curve (a step in a curve can
// leave a short gap of faint pixels).
struct Band {
    int top = 0, bottom = 0, left = 0, right = 0, pixels = 0;
};

std::vector<Band> curveBands(const QImage &page)
{
    std::vector<Band> bands;
    int lastRow = -100;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            const int spread =
                std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
            if (spread <= 60)
                continue;
            if (y > lastRow + 40)
                bands.push_back({y, y, x, x, 0});
            Band &b = bands.back();
            b.bottom = y;
            b.left = std::min(b.left, x);
            b.right = std::max(b.right, x);
            ++b.pixels;
            lastRow = y;
        }
    return bands;
}

// The part of the page that is not white.
QImage content(const QImage &page)
{
    QRect r;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (page.pixelColor(x, y).lightness() < 250)
                r |= QRect(x, y, 1, 1);
    return page.copy(r.adjusted(-8, -8, 8, 8));
}
} // namespace

TEST(ChartRender, LibreOfficeDrawsTheCurvesAcrossTheTimeAxis)
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
    const QString pdfinfo = QStandardPaths::findExecutable(QStringLiteral("pdfinfo"));
    if (soffice.isEmpty())
        GTEST_SKIP() << "LibreOffice is not installed (Debian: libreoffice-calc-nogui)";
    if (pdftoppm.isEmpty() || pdfinfo.isEmpty())
        GTEST_SKIP() << "pdftoppm and pdfinfo are not installed (Debian: poppler-utils)";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SheetModel sheet;
    fillDischarge(sheet, 1800);
    const SaveResult saved = saveWorkbookFile(sheet, dir.filePath(QStringLiteral("discharge")));
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();

    // A profile of its own, so that no running LibreOffice of the user's
    // takes the job, and runs beside each other do not meet.
    const Finished converted =
        run(soffice,
            {QStringLiteral("-env:UserInstallation=") +
                 QUrl::fromLocalFile(dir.filePath(QStringLiteral("profile"))).toString(),
             QStringLiteral("--headless"), QStringLiteral("--norestore"),
             QStringLiteral("--convert-to"), QStringLiteral("pdf"), QStringLiteral("--outdir"),
             dir.path(), saved.path},
            180000);
    const QString pdf = dir.filePath(QStringLiteral("discharge.pdf"));
    ASSERT_TRUE(converted.ok && QFile::exists(pdf)) << converted.output.toStdString();

    const Finished info = run(pdfinfo, {pdf}, 30000);
    ASSERT_TRUE(info.ok) << info.output.toStdString();
    int pages = 0;
    for (const QString &line : info.output.split(u'\n'))
        if (line.startsWith(QLatin1String("Pages:")))
            pages = line.mid(6).trimmed().toInt();
    ASSERT_GT(pages, 1) << info.output.toStdString();

    // The chart sheet comes after the rows, so it prints last.
    const QString prefix = dir.filePath(QStringLiteral("charts"));
    const Finished rendered =
        run(pdftoppm,
            {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("80"),
             QStringLiteral("-singlefile"), QStringLiteral("-f"), QString::number(pages),
             QStringLiteral("-l"), QString::number(pages), pdf, prefix},
            60000);
    ASSERT_TRUE(rendered.ok) << rendered.output.toStdString();
    const QImage page(prefix + QStringLiteral(".png"));
    ASSERT_FALSE(page.isNull());

    // Three curves, each a line across its chart: a time axis that took the
    // date-times as days would put all the readings on one spot.
    const std::vector<Band> bands = curveBands(page);
    ASSERT_EQ(bands.size(), 3u);
    for (const Band &b : bands) {
        EXPECT_GT(b.right - b.left, page.width() / 2)
            << "curve from x " << b.left << " to " << b.right << " of " << page.width();
        EXPECT_GT(b.pixels, page.width() / 2);
    }

    // The three fit on the one page: the one before shows rows only.
    const QString before = dir.filePath(QStringLiteral("before"));
    const Finished renderedBefore =
        run(pdftoppm,
            {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("30"),
             QStringLiteral("-singlefile"), QStringLiteral("-f"), QString::number(pages - 1),
             QStringLiteral("-l"), QString::number(pages - 1), pdf, before},
            60000);
    ASSERT_TRUE(renderedBefore.ok) << renderedBefore.output.toStdString();
    const QImage rows(before + QStringLiteral(".png"));
    ASSERT_FALSE(rows.isNull());
    EXPECT_TRUE(curveBands(rows).empty());

    const QString keep = qEnvironmentVariable("QUORVEL_KEEP_CHART_PAGE");
    if (!keep.isEmpty()) {
        EXPECT_TRUE(content(page).save(keep));
    }
}
