// The value labels show every reading whole in whichever Chinese face the
// machine has: each face the package allows, both, and none (whatever
// fontconfig picks then), each in a program of its own under a fontconfig
// that knows only those faces.
#include "app/frmmain.h"
#include "protocol/core/modbus.h"
#include "testing/programrun.h"
#include "testing/scratch.h"
#include "testing/windowrig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

const double DesignedSize = 14.25;

// What the label leaves for its text: Qt keeps half an "x" free at the
// aligned side of a framed label and clips the text to the rest.
qreal room(const QLabel *l, const QFont &f)
{
    return l->contentsRect().width() - QFontMetrics(f).horizontalAdvance(u'x') / 2;
}

// The widest of all texts value label `i` can show, in `f`.
qreal widestReading(const QFont &f, int i)
{
    const QFontMetricsF fm(f);
    qreal widest = 0;
    for (int v = 0; v <= 65535; ++v) {
        const auto r = uint16_t(v);
        widest = qMax(widest, fm.horizontalAdvance(
                                  readingTexts(std::array<uint16_t, 3>{r, r, r}, QLocale()).at(i)));
    }
    return widest;
}

// In this program's own fonts: the real window after start-up.
TEST(ValueLabels, EveryReadingFitsWhole)
{
    WindowRig rig;
    ASSERT_TRUE(rig.enter());
    frmmain &w = rig.open();
    ASSERT_TRUE(showUntilReadingFont(w));
    const QStringList &units = readingUnits();
    const QFont font = w.AI_SHOW(0)->font();
    std::printf("face: %s %.2f pt\n", qPrintable(QFontInfo(font).family()), font.pointSizeF());

    for (int i = 0; i < 3; ++i) {
        QLabel *l = w.AI_SHOW(i);
        SCOPED_TRACE(units[i].toStdString());
        EXPECT_EQ(l->font(), font);
        EXPECT_EQ(l->geometry(), QRect(93, 67 + 40 * i, 89, 25));
        EXPECT_EQ(l->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        EXPECT_FALSE(font.bold());
        EXPECT_LE(font.pointSizeF(), DesignedSize);
        EXPECT_LE(widestReading(font, i), room(l, font));
    }

    // A smaller size only where no face fits, and then just small enough.
    if (font.pointSizeF() < DesignedSize) {
        QFont larger = font;
        larger.setPointSizeF(font.pointSizeF() + 0.25);
        qreal widest = 0;
        for (int i = 0; i < 3; ++i)
            widest = qMax(widest, widestReading(larger, i));
        EXPECT_GT(widest, room(w.AI_SHOW(0), larger));
    }
}

struct FaceCase {
    const char *name;
    QStringList folders;
};

void PrintTo(const FaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class ValueLabelFaces : public ::testing::TestWithParam<FaceCase>
{
};

TEST_P(ValueLabelFaces, EveryReadingFitsWhole)
{
    const FaceCase &c = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QString dirs;
    for (const QString &folder : c.folders) {
        ASSERT_TRUE(QFileInfo(folder).isDir())
            << folder.toStdString() << " is missing: bash scripts/install-deps.sh installs it";
        dirs += QStringLiteral("  <dir>%1</dir>\n").arg(folder);
    }
    // The machine's own rules (aliases, preferred faces) over these faces
    // only; its cache is read where it fits, a scratch one written.
    const QString config = scratch.filePath(QStringLiteral("fonts.conf"));
    ASSERT_TRUE(writeFile(
        config, QStringLiteral("<?xml version=\"1.0\"?>\n"
                               "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                               "<fontconfig>\n%1"
                               "  <cachedir>%2</cachedir>\n"
                               "  <cachedir>/var/cache/fontconfig</cachedir>\n"
                               "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
                               "</fontconfig>\n")
                    .arg(dirs, scratch.filePath(QStringLiteral("cache")))
                    .toUtf8()));

    ProgramRun run(ProgramRun::Channels::Merged);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), config);
    run.setEnvironment(env);
    ASSERT_TRUE(run.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--gtest_filter=ValueLabels.EveryReadingFitsWhole")}));
    const int status = run.finished(60000);
    const QStringList face = run.linesStarting(QStringLiteral("face: "));
    std::printf("%s: %s\n", c.name, qPrintable(face.value(0)));
    EXPECT_EQ(status, 0) << run.log().toStdString();
    ASSERT_EQ(face.size(), 1) << run.log().toStdString();
    if (c.folders.size() == 1) { // no Chinese face: the one fontconfig picks
        EXPECT_FALSE(face.at(0).contains(QStringLiteral("CJK"))) << run.log().toStdString();
    }
}

const QString Noto = QStringLiteral("/usr/share/fonts/opentype/noto");
const QString Arphic = QStringLiteral("/usr/share/fonts/truetype/arphic");
const QString DejaVu = QStringLiteral("/usr/share/fonts/truetype/dejavu");

INSTANTIATE_TEST_SUITE_P(Faces, ValueLabelFaces,
                         ::testing::Values(FaceCase{"fonts-noto-cjk", {Noto, DejaVu}},
                                           FaceCase{"fonts-arphic-uming", {Arphic, DejaVu}},
                                           FaceCase{"both", {Noto, Arphic, DejaVu}},
                                           FaceCase{"no Chinese face", {DejaVu}}),
                         [](const auto &info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.replace(QRegularExpression(QStringLiteral("[^A-Za-z]")),
                                          QString());
                             return name.toStdString();
                         });

} // namespace
