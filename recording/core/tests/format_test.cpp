// Names, texts and folders of the recording, as plain functions.
#include "recording/core/recordformat.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs each private slot as a test. A slot with a partner named alike plus _data runs once
// for each row that partner adds, with QFETCH and QTEST looking the columns up by name.
class FormatTest : public QObject
{
    Q_OBJECT
private slots:
    void stamps_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("book");
        QTest::addColumn<QString>("row");
        // The row text has two spaces between date and time, as does the cell format yyyy-mm-dd
        // hh:mm:ss that the workbook test reads back.
        QTest::newRow("example") << QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))
                                 << "2024-03-05_14时07分09秒"
                                 << "2024-03-05  14:07:09";
        QTest::newRow("midnight") << QDateTime(QDate(2023, 12, 31), QTime(0, 0, 0))
                                  << "2023-12-31_00时00分00秒"
                                  << "2023-12-31  00:00:00";
        // The 999 ms must be cut, not rounded: rounding would carry this time over to 00:00:00 on
        // the next day, in both texts.
        QTest::newRow("evening, msecs dropped")
            << QDateTime(QDate(2025, 1, 2), QTime(23, 59, 59, 999)) << "2025-01-02_23时59分59秒"
            << "2025-01-02  23:59:59";
    }
    void stamps()
    {
        QFETCH(QDateTime, time);
        QTEST(bookStamp(time), "book");
        QTEST(rowTimeText(time), "row");
    }

    void quantities()
    {
        struct Case {
            const char *text;
            std::optional<Quantity> expected;
            const char *format = "";
            QChar point = u'.';
        };
        // A text becomes a number only if its format shows the very same text again. "-2.50mA"
        // gives -2.5 with 2 decimals, and 0.00"mA" brings the trailing zero back. "012.345V" would
        // come back without its leading zero and "-0.000V" without its sign, and 17 digits are
        // more than a double is sure to hold.
        const Case cases[] = {
            {"12.345V", Quantity{12.345, 3, "V"}, R"(0.000"V")"},
            {"0.123mA", Quantity{0.123, 3, "mA"}, R"(0.000"mA")"},
            {"1.234W", Quantity{1.234, 3, "W"}, R"(0.000"W")"},
            {"0.000V", Quantity{0, 3, "V"}, R"(0.000"V")"},
            {"65.535W", Quantity{65.535, 3, "W"}, R"(0.000"W")"},
            {"7V", Quantity{7, 0, "V"}, R"(0"V")"},
            {"1.5", Quantity{1.5, 1, ""}, "0.0"},
            {"-2.50mA", Quantity{-2.5, 2, "mA"}, R"(0.00"mA")"},
            {"3.1 V", Quantity{3.1, 1, " V"}, R"(0.0" V")"},
            {"12,345V", Quantity{12.345, 3, "V"}, R"(0.000"V")", u','},
            // Kept as text: the format could not give these back.
            {"", {}},
            {"V", {}},
            {"012.345V", {}},
            {" 12.345V", {}},
            {"12.V", {}},
            {"12,345V", {}},
            {"12.345V", {}, "", u','},
            {"-0.000V", {}},
            {"1.0V2", {}},
            {"1.0\"V", {}},
            {"1234567890.1234567V", {}},
            {"１２.３V", {}},
        };
        for (const Case &c : cases) {
            const QString text = QString::fromUtf8(c.text);
            const std::optional<Quantity> q = parseQuantity(text, c.point);
            // An expected {} is an empty optional, equal only to a parse that gave nothing; such
            // cases need no format, as the check below is skipped for them.
            QVERIFY2(q == c.expected, c.text);
            if (q)
                QCOMPARE(quantityFormat(q->decimals, q->unit), QString(c.format));
        }
    }

    void numberedPaths_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("path");
        QTest::newRow("first") << 1 << "/data/2024-03-05_14时07分09秒.xlsx";
        QTest::newRow("second") << 2 << "/data/2024-03-05_14时07分09秒 (2).xlsx";
        QTest::newRow("tenth") << 10 << "/data/2024-03-05_14时07分09秒 (10).xlsx";
    }
    void numberedPaths()
    {
        QFETCH(int, n);
        QTEST(numberedPath("/data", QStringLiteral("2024-03-05_14时07分09秒"), n), "path");
    }

    // Runs as root in CI, so unwritable means "no file can be created there".
    void folders()
    {
#ifdef Q_OS_WIN
        QSKIP("the documents folder is the user's shell folder there, not one under HOME");
#endif
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // Both variables matter: on Linux QStandardPaths looks up the documents folder in
        // user-dirs.dirs under the config folder, and takes it under HOME if nothing is set there.
        // The check below makes sure the real documents folder is out of reach before chooseFolder
        // tries to write.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QVERIFY(docs.startsWith(home.path()));

        QTemporaryDir app;
        // A path below a regular file can't be created by anyone, root included, where permission
        // bits alone would not stop root.
        QFile blocker(home.path() + "/file.txt");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        struct Case {
            const char *name;
            QString appPath;
            QString folder;
            bool fallback;
        };
        const Case cases[] = {
            {"writable program folder", app.path(), app.path(), false},
            {"folder under a regular file", blocker.fileName() + "/sub", docs, true},
            {"missing folder", app.path() + "/gone", docs, true},
            {"kernel folder", "/proc/self", docs, true},
            {"no program folder", "", docs, true},
        };
        for (const Case &c : cases) {
            const FolderChoice choice = chooseFolder(c.appPath);
            QVERIFY2(choice.usable, c.name);
            QCOMPARE(choice.folder, c.folder);
            QCOMPARE(choice.fallback, c.fallback);
        }
        // The temporary home started with no documents folder, so falling back to it has to create
        // it too.
        QVERIFY(QFileInfo(docs).isDir());
        // The probe leaves nothing behind.
        QCOMPARE(QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        // Neither folder can take a file.
        qputenv("HOME", (blocker.fileName() + "/home").toUtf8());
        // With home and config both below the regular file, the documents folder can't be created
        // either, and the choice comes back unusable but still naming a folder.
        qputenv("XDG_CONFIG_HOME", (blocker.fileName() + "/config").toUtf8());
        const FolderChoice none = chooseFolder(blocker.fileName() + "/app");
        QVERIFY(!none.usable);
        QVERIFY(!none.folder.isEmpty());
    }
};

QTEST_GUILESS_MAIN(FormatTest)
#include "format_test.moc"
