#include "recorder.h"
#include "recordformat.h"
#include "recordmessages.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace
{
const QString One = QStringLiteral("1");
const QString Zero = QStringLiteral("0");
const std::array<QString, 5> Header = {QStringLiteral("序号"), QStringLiteral("时间"),
                                       QStringLiteral("电压"), QStringLiteral("电流"),
                                       QStringLiteral("功率")};
} // namespace

Recorder::Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent)
    : QObject(parent), m_ui(ui), m_vars(vars), m_showMessage(std::move(showMessage)),
      m_clock([] { return QDateTime::currentDateTime(); })
{
    connect(m_ui.Command2, &QPushButton::clicked, this, &Recorder::Command2_Click);
}

Recorder::~Recorder() = default;

void Recorder::Command2_Click()
{
    if (m_ui.Command1->text() != Caption::PortOpen) {
        m_ui.Command2->setText(Caption::Record);
        m_showMessage(Msg::OpenPortFirst);
        return;
    }
    if (m_ui.Command2->text() != Caption::Record) {
        if (m_vars.RecordFlag == One) {
            SaveWorkbook();
            // A failed save keeps "保 存" so the user can try again.
            if (!hasUnsaved()) {
                m_ui.Command2->setText(Caption::Record);
                m_vars.RecordFlag = Zero;
            }
        }
        return;
    }
    StartWorkbook();
}

void Recorder::StartWorkbook()
{
    // A workbook left open by "保 存" without a port is saved, not dropped.
    if (xlApp) {
        SaveWorkbook();
        if (xlApp)
            keepOpenWorkbook();
    }
    m_ui.Command2->setText(Caption::Recording);
    xlApp = SpreadsheetApp::create();
    m_vars.RecordFlag = One;
    xlApp->setVisible(false);
    xlBook = xlApp->AddWorkbook();
    xlSheet = xlBook->worksheets(1);
    m_vars.RowNo = QStringLiteral("2");
    for (int col = 1; col <= int(Header.size()); ++col)
        xlSheet->Cells(1, col, Header[size_t(col - 1)]);
    m_ui.Command2->setEnabled(false);
    m_vars.BookName = bookStamp(m_clock());
}

void Recorder::AppendRow()
{
    if (m_ui.Command2->text() != Caption::Recording || !xlSheet)
        return;
    const int n = m_vars.RowNo.toInt();
    // Date and time come from one reading of the clock, so a row written at
    // midnight cannot pair one day's date with the next day's time.
    const QDateTime now = m_clock();
    xlSheet->Cells(n, 1, double(n - 1));
    xlSheet->Cells(n, 2, now);
    // The labels were formatted in the default locale just before this call.
    const QString point = QLocale().decimalPoint();
    const QChar decimalPoint = point.size() == 1 ? point[0] : QChar(u'.');
    for (int i = 0; i < 3; ++i)
        xlSheet->Cells(n, 3 + i, Reading{m_ui.AI_SHOW[size_t(i)]->text(), decimalPoint});
    m_vars.RowNo = QString::number(n + 1);
    if (n == LastRow) {
        SaveWorkbook();
        // Recording goes on; a full workbook that could not be saved waits
        // for the next save.
        if (xlApp)
            keepOpenWorkbook();
        StartWorkbook();
    }
}

void Recorder::SaveWorkbook()
{
    bool failed = false;
    QString failedFolder;
    for (auto it = m_unsaved.begin(); it != m_unsaved.end();) {
        QString folder;
        if (saveBook(*it->app, it->bookName, &folder) == Outcome::Saved) {
            it = m_unsaved.erase(it);
        } else {
            failed = true;
            failedFolder = folder;
            ++it;
        }
    }
    if (xlApp) {
        QString folder;
        if (saveBook(*xlApp, m_vars.BookName, &folder) == Outcome::Saved) {
            release();
        } else {
            failed = true;
            failedFolder = folder;
        }
    }
    if (failed)
        showLater(RecordMsg::saveFailed(failedFolder));
}

Recorder::Outcome Recorder::saveBook(SpreadsheetApp &app, const QString &bookName, QString *folder)
{
    const FolderChoice choice = chooseFolder(m_vars.AppPath);
    *folder = choice.folder;
    if (!choice.usable)
        return Outcome::Failed;
    Workbook *book = app.ActiveWorkbook();
    if (!book)
        return Outcome::Saved;
    const SaveResult result = book->SaveAs(choice.folder + u'/' + bookName);
    if (!result.ok)
        return Outcome::Failed;
    app.CloseActiveWorkbook();
    m_savedFiles << result.path;
    if (choice.fallback && !m_toldFallback) {
        m_toldFallback = true;
        showLater(RecordMsg::savedElsewhere(choice.folder));
    }
    return Outcome::Saved;
}

void Recorder::keepOpenWorkbook()
{
    m_unsaved.push_back({std::move(xlApp), m_vars.BookName});
    release();
}

void Recorder::release()
{
    xlApp.reset();
    xlBook = nullptr;
    xlSheet = nullptr;
}

void Recorder::showLater(const QString &text)
{
    // A message box ends its handler, so it waits until the saving one is done.
    QMetaObject::invokeMethod(
        this,
        [fn = m_showMessage, text] {
            if (fn)
                fn(text);
        },
        Qt::QueuedConnection);
}
