// The window right after start-up, the settings file round trip and the link.
#include "app/frmmain.h"
#include "app/textbox/textbox.h"
#include "app/widgets.h"
#include "testing/scratch.h"
#include "testing/windowrig.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

// What is written to stderr while it lives.
class StderrCapture
{
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        // Text still buffered belongs to the old stderr, so it is flushed before descriptor 2 is
        // redirected.
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(fileno(m_file), 2);
    }
    // A failing check returns early from a test case; the destructor still gives stderr back.
    ~StderrCapture() { take(); }
    // Ends the capture and returns its text. m_saved doubles as the flag for a running capture:
    // once it is -1, further calls, the destructor's included, skip the restoring and return the
    // same text.
    QByteArray take()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
            // Descriptor 2 shared its file offset with m_file, so the offset stands at the end of
            // what was written.
            std::rewind(m_file);
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, m_file)) > 0;)
                m_text.append(buf, qsizetype(n));
            std::fclose(m_file);
        }
        return m_text;
    }

private:
    std::FILE *m_file;
    int m_saved = -1;
    QByteArray m_text;
};

// Runs step, which must be over within a second. Should it hang in opening
// a FIFO at path, a writer comes after that second and lets it go, so the
// test fails rather than hangs.
bool overWithinASecond(const QString &path, const std::function<void()> &step)
{
    // Guards done. The step runs in the calling thread and the watchdog waits in its own, so a
    // step stuck in open() cannot stop the watchdog.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> late = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        // The predicate also covers a step that ends before this wait begins, when the
        // notification would otherwise be missed.
        if (cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; }))
            return;
        // From here the result is false, even if the step finishes later.
        late = true;
        const QByteArray name = QFile::encodeName(path);
        struct stat st {
        };
        while (!done) {
            // A non-blocking open for writing fails at once when nobody has the FIFO open for
            // reading, so the watchdog itself never hangs here. When a reader is waiting, the open
            // succeeds and releases it. The S_ISFIFO check keeps the watchdog from opening
            // anything else for writing.
            const int fd = ::stat(name.constData(), &st) == 0 && S_ISFIFO(st.st_mode)
                               ? ::open(name.constData(), O_WRONLY | O_NONBLOCK)
                               : -1;
            if (fd >= 0)
                ::close(fd);
            // Tries again every 50 ms, since the step may open the FIFO more than once. The wait
            // gives up the mutex, which lets the caller set done.
            cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
    });
    step();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    // The thread uses this function's locals by reference, so it must end before they do; joining
    // also settles late before it is read.
    watchdog.join();
    return !late;
}

// Kind, identity and device number of what a path names, links not followed.
QString identity(const QString &path)
{
    struct stat st {
    };
    // A path that does not exist gets a fixed text, so "absent before and after" compares equal.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("<none>");
    // The inode number makes a replaced file show up even when the new one is of the same kind.
    return QStringLiteral("%1:%2:%3:%4")
        .arg(st.st_mode, 0, 8)
        .arg(st.st_ino)
        .arg(st.st_rdev)
        .arg(QFile::symLinkTarget(path));
}

// Collects the addresses that QDesktopServices would otherwise hand to the desktop. The handler is
// called by method name, so open has to be a slot of a class with Q_OBJECT.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// Each private slot is a test case that Qt Test finds by itself, except init, cleanup and the
// _data slots, which it runs around the cases or to fill their tables. A case usually puts a
// com.txt in place, builds a frmmain, drives its controls and checks their state or the file left
// after closing.
class WindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScratchFolder> dir;
    QStringList messages;
    // Given to the window as its message function, so a case can check that nothing was reported
    // and no box waits for a click.
    const MessageFn collect = [this](const QString &t) { messages << t; };

    // The path follows the current folder at the time of the call. The file is closed on return,
    // so a window built next reads the whole content. A failed QVERIFY leaves only this helper:
    // the failure is recorded, but the calling case runs on.
    void writeSettings(const QByteArray &content)
    {
        QFile f(QDir::current().filePath("com.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QByteArray readSettings()
    {
        QFile f(QDir::current().filePath("com.txt"));
        // The marker tells a file that is absent from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private slots:
    // Runs before every case and before every row of a table, so no settings or messages carry
    // over from one to the next.
    void init()
    {
        // Each case writes the settings file it starts from, or none.
        dir = std::make_unique<ScratchFolder>(NoSettings);
        QVERIFY(dir->enter());
        messages.clear();
    }
    void cleanup() { dir.reset(); }

    // The window is built but not shown, so this is the state its constructor leaves.
    void stateAfterStartUp()
    {
        writeSettings("3\r\n9600\r\n");
        frmmain w(collect);
        QCOMPARE(w.windowTitle(), QStringLiteral("Quorvel") + QString(37, ' ') + "Skerrow");
        QCOMPARE(w.size(), QSize(504, 371));
        QCOMPARE(w.Command1->text(), QStringLiteral("打开串口"));
        QCOMPARE(w.Command_OK3->text(), QStringLiteral("采 集"));
        QCOMPARE(w.Command2->text(), QStringLiteral("记 录"));
        QVERIFY(w.Command2->isEnabled());
        QCOMPARE(w.Shape1->fillColor(), QColor(Qt::black));
        QVERIFY(!w.Timer1->isActive());
        QVERIFY(!w.Timer2->isActive());
        for (int i = 0; i < 3; ++i)
            QVERIFY(w.AI_SHOW(i)->text().isEmpty());
        QVERIFY(w.Text1(0)->toPlainText().isEmpty());
        QVERIFY(w.Text2->toPlainText().isEmpty());
        QVERIFY(w.Message_Show->toPlainText().isEmpty());
        // The addresses 1 to 254 stand at index 0 to 253.
        for (int i : {0, 2}) {
            QComboBox *c = w.Combo_Addr(i);
            QCOMPARE(c->count(), 254);
            QCOMPARE(c->itemText(0), QStringLiteral("1"));
            QCOMPARE(c->itemText(253), QStringLiteral("254"));
            QCOMPARE(c->currentText(), QStringLiteral("1"));
            QVERIFY(c->isEditable());
        }
        QCOMPARE(w.Combo3->currentText(), QStringLiteral("无校验"));
        QCOMPARE(w.Combo4->currentText(), QStringLiteral("8"));
        QCOMPARE(w.Combo5->currentText(), QStringLiteral("1"));
        for (QComboBox *c : {w.Combo2, w.Combo3, w.Combo4, w.Combo5})
            QVERIFY(!c->isEnabled());
        QCOMPARE(w.vars.RecordFlag, QStringLiteral("0"));
        QCOMPARE(w.vars.AppPath, QCoreApplication::applicationDirPath());
        // The settings name port 3, yet no port is open: start-up only selects one.
        QCOMPARE(w.m1.OpenedPort, int16_t(0));
        QVERIFY(w.m1.PortSettings.isEmpty());
        QVERIFY(w.m1.ParityLetter.isEmpty());
        QVERIFY(w.vars.SendHex.isEmpty() && w.vars.RecvHex.isEmpty());
        QVERIFY(messages.isEmpty());
    }

    // Weight and size of every control that is given a font; the face may
    // fall back to whatever the machine has.
    void fonts()
    {
        writeSettings("3\r\n9600\r\n");
        frmmain w;
        QVERIFY(showUntilReadingFont(w));
        const QFont desktop = QGuiApplication::font();
        struct Expected {
            QWidget *control;
            double pointSize; // 0: the desktop's user-interface font
            bool bold;
        };
        const Expected cases[] = {
            {w.Frame1, 12, true},        {w.Frame7, 12, true},          {w.Frame2, 12, true},
            {w.Label1, 10.5, false},     {w.Label2, 10.5, false},       {w.Label3, 10.5, false},
            {w.Label4, 10.5, false},     {w.Label5, 10.5, false},       {w.Label6, 10.5, false},
            {w.Label7, 10.5, false},     {w.Label8, 10.5, false},       {w.Label14, 10.5, false},
            {w.Label13(0), 10.5, false}, {w.Label17(0), 10.5, false},   {w.Text1(0), 10.5, false},
            {w.Text2, 10.5, false},      {w.Message_Show, 10.5, false}, {w.Label9, 12, false},
            {w.Command2, 15, false},     {w.Command_OK3, 15, false},    {w.Command_OK1, 15, false},
            {w.Combo1, 0, false},        {w.Combo2, 0, false},          {w.Combo3, 0, false},
            {w.Combo4, 0, false},        {w.Combo5, 0, false},          {w.Combo_Addr(0), 0, false},
            {w.Combo_Addr(2), 0, false}, {w.Command1, 0, false},
        };
        // These labels stay out of the table below because their size is not fixed: 14.25 is only
        // the upper limit.
        for (int i = 0; i < 3; ++i) {
            // Smaller only where no face fits the readings (app_valuefonts).
            QVERIFY(w.AI_SHOW(i)->font().pointSizeF() <= 14.25);
            QVERIFY(!w.AI_SHOW(i)->font().bold());
            QCOMPARE(w.Label18(i)->font().pointSizeF(), 10.5);
            QVERIFY(!w.Label18(i)->font().bold());
        }
        for (const Expected &e : cases) {
            const QFont f = e.control->font();
            // Names the control and its actual size in the failure message, as one loop checks
            // them all.
            const QByteArray name = e.control->metaObject()->className() + QByteArray(" ") +
                                    e.control->objectName().toUtf8() + " " +
                                    QByteArray::number(f.pointSizeF());
            QVERIFY2(f.bold() == e.bold, name.constData());
            QVERIFY2(f.weight() == (e.bold ? QFont::Bold : QFont::Normal), name.constData());
            if (e.pointSize > 0) {
                QVERIFY2(f.pointSizeF() == e.pointSize, name.constData());
            } else {
                // A font is sized in points or in pixels and reports -1 for the other, so
                // comparing both covers either kind of desktop font.
                QVERIFY2(f.pointSizeF() == desktop.pointSizeF() &&
                             f.pixelSize() == desktop.pixelSize(),
                         name.constData());
                QVERIFY2(!f.italic(), name.constData());
            }
        }
    }

    // Each row gives the file before start-up, what the window makes of it, and the file after
    // closing. The last column shows that input is normalised: " 3" and "3x" are both written back
    // as "3".
    void settingsFile_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<missing>": no file at all
        QTest::addColumn<QString>("combo1");
        QTest::addColumn<int>("currentPort");
        QTest::addColumn<QString>("baud");
        QTest::addColumn<QByteArray>("writtenBack");
        QTest::newRow("port 3 at 9600")
            << QByteArray("3\r\n9600\r\n") << "COM3" << 3 << "9600" << QByteArray("3\r\n9600\r\n");
        QTest::newRow("rate outside list") << QByteArray("2\r\n14400\r\n") << "COM2" << 2 << "14400"
                                           << QByteArray("2\r\n14400\r\n");
        QTest::newRow("no port") << QByteArray("0\r\n4800\r\n") << "" << 0 << "4800"
                                 << QByteArray("0\r\n4800\r\n");
        QTest::newRow("blank before")
            << QByteArray(" 3\r\n9600\r\n") << "COM3" << 3 << "9600" << QByteArray("3\r\n9600\r\n");
        QTest::newRow("letter after")
            << QByteArray("3x\r\n9600\r\n") << "COM3" << 3 << "9600" << QByteArray("3\r\n9600\r\n");
        QTest::newRow("missing file")
            << QByteArray("<missing>") << "" << 0 << "9600" << QByteArray("0\r\n9600\r\n");
        QTest::newRow("single line")
            << QByteArray("4") << "COM4" << 4 << "9600" << QByteArray("4\r\n9600\r\n");
        // Port 12 is beyond the highest accepted number, 9, so no port is selected and 0 is
        // written back, while the baud rate is kept.
        QTest::newRow("port out of range")
            << QByteArray("12\r\n9600\r\n") << "" << 0 << "9600" << QByteArray("0\r\n9600\r\n");
        // The length is passed because the bytes include zeros, which would end a plain C string.
        // There is no line feed among them, so no second line exists and the default rate is
        // expected.
        QTest::newRow("garbage") << QByteArray("\xff\xfe\x00\x01zz\x00\r", 8) << "" << 0 << "9600"
                                 << QByteArray("0\r\n9600\r\n");
    }
    void settingsFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, combo1);
        QFETCH(int, currentPort);
        QFETCH(QString, baud);
        QFETCH(QByteArray, writtenBack);
        if (content != "<missing>")
            writeSettings(content);
        {
            // The inner scope destroys the window before the file is read back.
            frmmain w(collect);
            QCOMPARE(w.Combo1->currentText(), combo1);
            // Port 3 is index 2; port 0 becomes -1, which is how QComboBox says that nothing is
            // selected.
            QCOMPARE(w.Combo1->currentIndex(), currentPort - 1);
            QCOMPARE(int(w.m1.CurrentPort), currentPort);
            QCOMPARE(w.Combo2->currentText(), baud);
            w.close();
        }
        QCOMPARE(readSettings(), writtenBack);
        QVERIFY(messages.isEmpty());
    }

    // Index 4 is port 5. Only the port line may change; the baud rate goes back as it was read.
    void userChoiceReachesTheFile()
    {
        writeSettings("3\r\n9600\r\n");
        frmmain w(collect);
        w.Combo1->setCurrentIndex(4);
        QCOMPARE(int(w.m1.CurrentPort), 5);
        w.close();
        QCOMPARE(readSettings(), QByteArray("5\r\n9600\r\n"));
    }

    void unwritableSettingsStillClose()
    {
        writeSettings("3\r\n9600\r\n");
        QVERIFY(QDir().mkdir("elsewhere"));
        frmmain w(collect);
        w.show();
        // The file's folder goes away under the running tool.
        QVERIFY(QDir::setCurrent("elsewhere"));
        // Takes com.txt and its folder away together, so closing finds no place to write the
        // settings. The close must still be accepted.
        QVERIFY(QDir(dir->path()).removeRecursively());
        QVERIFY(w.close());
        QVERIFY(!w.isVisible());
    }

    // A com.txt that is something else, or leads to something else, than a
    // regular file: nothing of it is harmed, and neither start-up nor
    // shut-down waits on it.
    void settingsFileThatIsNotOurs_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"link to a device node", "device node", "FIFO", "link to a FIFO",
                                 "dangling link", "folder", "link to a regular file"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void settingsFileThatIsNotOurs()
    {
        QFETCH(QString, kind);
        // These two names are used only when com.txt is a link. For the plain kinds the node or
        // FIFO is made at com.txt itself.
        const QByteArray node = QFile::encodeName(dir->filePath("node"));
        const QByteArray fifo = QFile::encodeName(dir->filePath("fifo"));
        const QString settings = dir->filePath("com.txt");
        const QByteArray com = QFile::encodeName(settings);
        const bool regular = kind == "link to a regular file";
        // Making a device node usually takes extra privileges, so a refusal skips this row instead
        // of failing it.
        if (kind.contains("device")) {
            // Like /dev/null, but of our own.
            if (::mknod(kind.startsWith("link") ? node : com, S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP("no permission to make a device node");
        } else if (kind.contains("FIFO")) {
            QCOMPARE(::mkfifo(kind.startsWith("link") ? fifo : com, 0666), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(settings));
        } else if (regular) {
            // The real file gets a folder to itself, so that anything left beside it after saving
            // shows up in the listing below.
            QVERIFY(QDir().mkdir("real"));
            QFile f("real/com.txt");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("3\r\n9600\r\n");
        }
        // A relative link target is resolved from the folder of the link, not from the current
        // folder.
        if (kind.startsWith("link to a device"))
            QCOMPARE(::symlink("node", com), 0);
        else if (kind.startsWith("link to a FIFO"))
            QCOMPARE(::symlink(fifo, com), 0);
        else if (kind == "dangling link")
            QCOMPARE(::symlink("gone/com.txt", com), 0);
        else if (regular)
            QCOMPARE(::symlink("real/com.txt", com), 0);
        const QStringList before{identity(settings), identity(QString::fromLocal8Bit(node)),
                                 identity(QString::fromLocal8Bit(fifo))};

        // Starts ahead of the window so that the output of start-up and of shut-down ends up in
        // one text.
        StderrCapture err;
        std::unique_ptr<frmmain> w;
        // Opening a FIFO to read normally blocks until a writer comes, so a window that simply
        // opened com.txt would be caught here. The pointer lives outside the lambda because the
        // window is needed after the step.
        QVERIFY(overWithinASecond(settings, [&] { w = std::make_unique<frmmain>(); }));
        // Only the link to a regular file is followed and read; every other kind starts like a
        // missing file, with no port and 9600.
        QCOMPARE(w->Combo1->currentText(), regular ? QString("COM3") : QString());
        QCOMPARE(w->Combo2->currentText(), QStringLiteral("9600"));
        // Moves from port 3 to port 5, so the content checked later can only come from the save at
        // closing.
        if (regular)
            w->Combo1->setCurrentIndex(4);
        QVERIFY(overWithinASecond(settings, [&] { w->close(); }));
        w.reset();
        // Read after the window is destroyed, so anything it prints on the way out counts too.
        const QByteArray said = err.take();

        const QStringList after{identity(settings), identity(QString::fromLocal8Bit(node)),
                                identity(QString::fromLocal8Bit(fifo))};
        if (regular) {
            // The link stays, and the file it leads to holds the two lines,
            // replaced with nothing left beside it.
            QCOMPARE(after[0], before[0]);
            QFile f("real/com.txt");
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("5\r\n9600\r\n"));
            QCOMPARE(QDir("real").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{"com.txt"});
            QCOMPARE(said, QByteArray());
        } else {
            QCOMPARE(after, before);
            // Saving through the dangling link must not create the folder it points into.
            QVERIFY(!QFileInfo::exists("gone"));
            // One line in all, for start-up and shut-down together, and it has to name the
            // settings path.
            QCOMPARE(said.count('\n'), 1);
            QVERIFY2(said.contains(com), said.constData());
        }
        QVERIFY(messages.isEmpty());
    }

    void linkOpensMakerAddressOnly()
    {
        writeSettings("1\r\n9600\r\n");
        UrlCatcher catcher;
        // From here http addresses go to the catcher, so the click starts no browser.
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        frmmain w(collect);
        w.show();
        QCOMPARE(w.Label9->text(), QStringLiteral("www.skerrow.example"));
        const QString captions = w.Command1->text() + w.Command_OK3->text() + w.Command2->text();
        QTest::mouseClick(w.Label9, Qt::LeftButton);
        // Unregistered before the results are compared, because a failing QCOMPARE returns at once
        // and would leave the handler pointing at a destroyed catcher.
        QDesktopServices::unsetUrlHandler("http");
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl("http://www.skerrow.example/")});
        // The captions taken before the click must be unchanged: the link neither opens the port
        // nor starts sampling or recording.
        QCOMPARE(w.Command1->text() + w.Command_OK3->text() + w.Command2->text(), captions);
        QCOMPARE(w.vars.RecordFlag, QStringLiteral("0"));
        QVERIFY(messages.isEmpty());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
