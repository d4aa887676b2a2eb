"""Reads an .xlsx back with openpyxl and prints what a test needs as JSON.

usage: dump_xlsx.py FILE [--read-only] [--rows FIRST-LAST[,FIRST-LAST...]]

Every cell comes out as {"t": kind, "v": value, "f": number format}, where
kind is "n" (number), "s" (text), "d" (date-time, value in ISO form) or null.
The charts of every sheet come out under "charts", read by openpyxl's own
chart reader in either mode.
"""
import datetime
import json
import sys
import warnings
import zipfile

import openpyxl
from openpyxl.drawing.spreadsheet_drawing import SpreadsheetDrawing
from openpyxl.packaging.relationship import get_dependents, get_rels_path
from openpyxl.reader.drawings import find_images
from openpyxl.reader.workbook import WorkbookParser
from openpyxl.utils import get_column_letter


def cell_json(cell):
    v = cell.value
    if v is None:
        kind = None
    elif isinstance(v, datetime.datetime):
        kind, v = "d", v.isoformat()
    elif isinstance(v, (int, float)) and not isinstance(v, bool):
        kind = "n"
    else:
        kind, v = "s", str(v)
    return {"t": kind, "v": v, "f": cell.number_format}


def rich_text(title):
    if title is None or title.tx is None or title.tx.rich is None:
        return None
    return "".join(r.t for p in title.tx.rich.p for r in (p.r or []))


def ref(data):
    if data is None:
        return None
    for kind in ("numRef", "strRef"):
        r = getattr(data, kind, None)
        if r is not None:
            return r.f
    return None


def axis_json(axis):
    return {
        "tag": axis.tagname,
        "title": rich_text(axis.title),
        "format": axis.numFmt.formatCode if axis.numFmt is not None else None,
        "min": axis.scaling.min if axis.scaling is not None else None,
        "max": axis.scaling.max if axis.scaling is not None else None,
    }


def chart_json(sheet_name, chart):
    series = []
    for s in chart.series:
        x = s.xVal if s.xVal is not None else s.cat
        y = s.yVal if s.yVal is not None else s.val
        series.append({"name": ref(s.tx), "x": ref(x), "y": ref(y)})
    return {
        "sheet": sheet_name,
        "type": chart.tagname,
        "title": rich_text(chart.title),
        "x_axis": axis_json(chart.x_axis),
        "y_axis": axis_json(chart.y_axis),
        "series": series,
        "row": chart.anchor._from.row,
    }


def read_charts(path):
    out = []
    with zipfile.ZipFile(path) as archive:
        parser = WorkbookParser(archive, "xl/workbook.xml")
        parser.parse()
        names = set(archive.namelist())
        for sheet, rel in parser.find_sheets():
            rels_path = get_rels_path(rel.target)
            if rels_path not in names:
                continue
            for drawing in get_dependents(archive, rels_path).find(SpreadsheetDrawing._rel_type):
                charts, _ = find_images(archive, drawing.target)
                out.extend(chart_json(sheet.name, c) for c in charts)
    return out


def main(argv):
    path = argv[1]
    read_only = "--read-only" in argv
    ranges = None
    if "--rows" in argv:
        wanted = argv[argv.index("--rows") + 1]
        ranges = [tuple(int(x) for x in part.split("-")) for part in wanted.split(",")]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        book = openpyxl.load_workbook(path, read_only=read_only)
        sheet = book.worksheets[0]
        out = {
            "sheets": book.sheetnames,
            "max_row": sheet.max_row,
            "max_col": sheet.max_column,
            "rows": {},
        }
        if not read_only:
            out["widths"] = {
                get_column_letter(c): sheet.column_dimensions[get_column_letter(c)].width
                for c in range(1, sheet.max_column + 1)
            }
        for first, last in ranges or [(1, sheet.max_row)]:
            for r, row in enumerate(
                sheet.iter_rows(min_row=first, max_row=last, max_col=sheet.max_column), first
            ):
                out["rows"][str(r)] = [cell_json(c) for c in row]
        if read_only:
            book.close()
        out["active"] = book.active.title if book.active is not None else None
        out["charts"] = read_charts(path)
    out["warnings"] = [str(w.message) for w in caught]
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv)
