#!/usr/bin/python3
"""Writes a full recording with Python's xlsxwriter in constant-memory mode,
for comparison with the tool's own writer: the same header, per reading a
number, a date-time shown as yyyy-mm-dd  hh:mm:ss and three numbers shown
with three decimals and their unit, the same column widths, and the same
three charts on a second sheet. Prints the seconds the writing took, from
the new workbook to the closed file.

usage: xlsxwriter_write.py OUT.xlsx READINGS FIRST-TIME(ISO)
"""
import datetime
import sys
import time

import xlsxwriter

from peer_common import COLUMN_WIDTHS, CHARTS, HEADER, reading, time_axis


def main():
    out, readings, first = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t0 = datetime.datetime.fromisoformat(first)
    start = time.perf_counter()
    wb = xlsxwriter.Workbook(out, {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    date_format = wb.add_format({"num_format": "yyyy-mm-dd  hh:mm:ss"})
    unit_formats = [wb.add_format({"num_format": '0.000"%s"' % unit}) for unit in ("V", "mA", "W")]
    for col, width in enumerate(COLUMN_WIDTHS):
        ws.set_column(col, col, width)
    for col, text in enumerate(HEADER):
        ws.write_string(0, col, text)
    for i in range(readings):
        row = i + 1
        ws.write_number(row, 0, i + 1)
        ws.write_datetime(row, 1, t0 + datetime.timedelta(seconds=i), date_format)
        for k, value in enumerate(reading(i)):
            ws.write_number(row, 2 + k, value, unit_formats[k])

    lo, hi, tick, fmt = time_axis(t0, t0 + datetime.timedelta(seconds=readings - 1))
    charts = wb.add_worksheet("图表")
    charts.set_paper(9)
    charts.fit_to_pages(1, 1)
    for n, (col, title, unit) in enumerate(CHARTS):
        chart = wb.add_chart({"type": "scatter", "subtype": "straight"})
        chart.add_series({
            "categories": ["Sheet1", 1, 1, readings, 1],
            "values": ["Sheet1", 1, col, readings, col],
            "name": ["Sheet1", 0, col],
            "line": {"width": 1.5},
        })
        chart.set_title({"name": title})
        chart.set_legend({"none": True})
        chart.set_x_axis({"name": "时间", "num_format": fmt, "min": lo, "max": hi,
                          "major_unit": tick})
        chart.set_y_axis({"name": unit})
        charts.insert_chart(n * 19, 0, chart, {"x_scale": 2, "y_scale": 1.25})
    wb.close()
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    main()
