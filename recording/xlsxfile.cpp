#include "xlsxfile.h"
#include "diskfiles.h"
#include "partfile.h"
#include "recordformat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <map>
#include <unistd.h>
#include <vector>
#include <xlsxwriter.h>

namespace
{
// Columns are wide enough for their longest text; CJK characters take two.
double textWidth(const QString &text)
{
    double w = 0;
    for (const QChar c : text)
        w += c.unicode() >= 0x2E80 ? 2 : 1;
    return w;
}

// Digits before the decimal sign; widths only need to be close, and this runs
// for every cell of a full workbook, so no text is formatted for it.
int integerDigits(double magnitude)
{
    int n = 1;
    for (double limit = 10; magnitude >= limit && n < 308; limit *= 10)
        ++n;
    return n;
}

double cellWidth(const Cell &cell, const std::vector<double> &unitWidths)
{
    struct Visitor {
        const std::vector<double> &unitWidths;
        double operator()(std::monostate) const { return 0; }
        double operator()(double v) const
        {
            if (v == std::floor(v) && std::abs(v) < 1e15)
                return integerDigits(std::abs(v)) + (v < 0 ? 1 : 0);
            return QString::number(v, 'g', 15).size();
        }
        double operator()(const QString &s) const { return textWidth(s); }
        double operator()(const LocalStamp &) const
        {
            return double(sizeof(DateTimeDisplayFormat) - 1);
        }
        double operator()(const QuantityCell &q) const
        {
            const double rounded = std::abs(q.value) + 0.5 * std::pow(10.0, -q.decimals);
            const double unit = q.unit < unitWidths.size() ? unitWidths[q.unit] : 0;
            return integerDigits(rounded) + (q.value < 0 ? 1 : 0) +
                   (q.decimals > 0 ? 1 + q.decimals : 0) + unit;
        }
    };
    return std::visit(Visitor{unitWidths}, cell);
}

class LxwWriter
{
public:
    LxwWriter(lxw_workbook *wb, lxw_worksheet *ws, const QStringList &units)
        : m_wb(wb), m_ws(ws), m_units(units)
    {
        m_dateFormat = workbook_add_format(wb);
        format_set_num_format(m_dateFormat, DateTimeDisplayFormat);
    }

    lxw_error write(lxw_row_t r, lxw_col_t c, const Cell &cell)
    {
        if (const auto *v = std::get_if<double>(&cell))
            return worksheet_write_number(m_ws, r, c, *v, nullptr);
        if (const auto *s = std::get_if<QString>(&cell))
            return worksheet_write_string(m_ws, r, c, s->toUtf8().constData(), nullptr);
        if (const auto *t = std::get_if<LocalStamp>(&cell)) {
            lxw_datetime dt{t->date.year(), t->date.month(),  t->date.day(),
                            t->time.hour(), t->time.minute(), double(t->time.second())};
            return worksheet_write_datetime(m_ws, r, c, &dt, m_dateFormat);
        }
        if (const auto *q = std::get_if<QuantityCell>(&cell))
            return worksheet_write_number(m_ws, r, c, q->value, quantity(q->decimals, q->unit));
        return LXW_NO_ERROR;
    }

private:
    lxw_format *quantity(quint8 decimals, quint8 unit)
    {
        const int key = decimals << 8 | unit;
        auto it = m_formats.find(key);
        if (it == m_formats.end()) {
            lxw_format *f = workbook_add_format(m_wb);
            format_set_num_format(
                f, quantityFormat(decimals, m_units.value(unit)).toUtf8().constData());
            it = m_formats.emplace(key, f).first;
        }
        return it->second;
    }

    lxw_workbook *m_wb;
    lxw_worksheet *m_ws;
    const QStringList &m_units;
    lxw_format *m_dateFormat;
    std::map<int, lxw_format *> m_formats;
};

QString lxwError(lxw_error e)
{
    return QString::fromUtf8(lxw_strerror(e));
}
} // namespace

SaveResult writeXlsx(const Workbook &book, const QString &path)
{
    const Worksheet &sheet = book.sheet();
    const QByteArray file = QFile::encodeName(path);
    // Scratch files of the writer go beside the target, which is known to be
    // writable, rather than to a /tmp that may be small or missing.
    QByteArray tmpdir = QFile::encodeName(QFileInfo(path).absolutePath());
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir.data();
    lxw_workbook *wb = workbook_new_opt(file.constData(), &options);
    if (!wb)
        return {false, path, QStringLiteral("cannot start the workbook writer")};
    lxw_worksheet *ws = workbook_add_worksheet(wb, nullptr);
    if (!ws) {
        workbook_close(wb);
        QFile::remove(path);
        return {false, path, QStringLiteral("cannot add a worksheet")};
    }

    std::vector<double> unitWidths;
    for (const QString &unit : sheet.units())
        unitWidths.push_back(textWidth(unit));
    std::array<double, Worksheet::Columns> widths{};
    for (const Worksheet::Row &row : sheet.rows())
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], cellWidth(row[c], unitWidths));
    for (size_t c = 0; c < widths.size(); ++c)
        worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), std::max(8.43, widths[c] + 2),
                             nullptr);

    LxwWriter writer(wb, ws, sheet.units());
    lxw_error failed = LXW_NO_ERROR;
    for (size_t r = 0; r < sheet.rows().size() && failed == LXW_NO_ERROR; ++r) {
        const Worksheet::Row &row = sheet.rows()[r];
        for (size_t c = 0; c < row.size() && failed == LXW_NO_ERROR; ++c)
            failed = writer.write(lxw_row_t(r), lxw_col_t(c), row[c]);
    }
    const lxw_error closed = workbook_close(wb);
    if (failed == LXW_NO_ERROR)
        failed = closed;
    if (failed != LXW_NO_ERROR) {
        QFile::remove(path);
        return {false, path, lxwError(failed)};
    }
    return {true, path, {}};
}

SaveResult saveWorkbookFile(const Workbook &book, const QString &FileName)
{
    const QFileInfo target(FileName);
    const QString folder = target.absolutePath();
    const QString base = target.fileName();
    const QString wanted = numberedPath(folder, base, 1);

    // Created here rather than by QTemporaryFile so that the workbook gets the
    // usual permissions (0666 less the umask), not owner-only ones. Held
    // until it has its name, so that no start-up takes it for a stray one.
    QString tmpName;
    QString error;
    HeldPartFile part;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name =
            QDir(folder).filePath(partFileName(base, QRandomGenerator::global()->generate()));
        const HeldPartFile::Result r = part.create(name, &error);
        if (r == HeldPartFile::Result::Held) {
            tmpName = name;
            break;
        }
        // Only a name taken by chance is worth another try.
        if (r == HeldPartFile::Result::Failed)
            break;
    }
    if (tmpName.isEmpty())
        return {false, wanted, error.isEmpty() ? QStringLiteral("no temporary name") : error};
    // Whatever goes wrong from here, no partial file stays behind.
    struct Cleanup {
        QString name;
        ~Cleanup()
        {
            if (!name.isEmpty())
                QFile::remove(name);
        }
    } cleanup{tmpName};

    const SaveResult written = writeXlsx(book, tmpName);
    if (!written.ok)
        return {false, wanted, written.error};

    // On the disk before it gets its name, so a crash leaves either the whole
    // workbook under that name or none.
    {
        QFile f(tmpName);
        if (!f.open(QIODevice::ReadOnly) || ::fsync(f.handle()) != 0)
            return {false, wanted, QStringLiteral("cannot flush the workbook to disk")};
    }

    // A save of the same name elsewhere (another instance) may take a name
    // at any moment; a name that is taken is never replaced, the next is tried.
    for (int n = 1; n < 100000; ++n) {
        const QString path = numberedPath(folder, base, n);
        switch (renameNoReplace(tmpName, path, &error)) {
        case RenameResult::Renamed:
            cleanup.name.clear();
            // The new name has to be on the disk too before anything that
            // relies on the workbook being there (its journal) goes.
            syncFolder(folder);
            return {true, path, {}};
        case RenameResult::Taken:
            continue;
        case RenameResult::Failed:
            return {false, path, error};
        }
    }
    return {false, wanted, QStringLiteral("no free file name")};
}
