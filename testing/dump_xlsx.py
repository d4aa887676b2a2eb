"""Reads an .xlsx back with openpyxl and prints what a test needs as JSON.

usage: dump_xlsx.py FILE [--read-only] [--rows FIRST-LAST[,FIRST-LAST...]]

Every cell comes out as {"t": kind, "v": value, "f": number format}, where
kind is "n" (number), "s" (text), "d" (date-time, value in ISO form) or null.
"""
import datetime
import json
import sys
import warnings

import openpyxl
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
    out["warnings"] = [str(w.message) for w in caught]
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv)
