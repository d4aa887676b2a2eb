#!/usr/bin/python3
"""Writes a full recording with openpyxl in write-only mode, for comparison
with the tool's own writer: the same header, per reading a number, a
date-time shown as yyyy-mm-dd  hh:mm:ss and three numbers shown with three
decimals and their unit, the same column widths, and the same three charts
on a second sheet. Prints the seconds the writing took, from the new
workbook to the closed file.

usage: openpyxl_write.py OUT.xlsx READINGS FIRST-TIME(ISO)
"""
import datetime
import sys
import time

from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell
from openpyxl.chart import Reference, ScatterChart, Series
from openpyxl.chart.series import SeriesLabel, StrRef
from openpyxl.utils import get_column_letter

from peer_common import COLUMN_WIDTHS, CHARTS, HEADER, reading, time_axis


def main():
    out, readings, first = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t0 = datetime.datetime.fromisoformat(first)
    start = time.perf_counter()
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Sheet1")
    for col, width in enumerate(COLUMN_WIDTHS):
        ws.column_dimensions[get_column_letter(col + 1)].width = width
    ws.append(HEADER)

    def cell(value, fmt):
        c = WriteOnlyCell(ws, value=value)
        c.number_format = fmt
        return c

    for i in range(readings):
        volts, milliamps, watts = reading(i)
        ws.append([
            i + 1,
            cell(t0 + datetime.timedelta(seconds=i), "yyyy-mm-dd  hh:mm:ss"),
            cell(volts, '0.000"V"'),
            cell(milliamps, '0.000"mA"'),
            cell(watts, '0.000"W"'),
        ])

    lo, hi, tick, fmt = time_axis(t0, t0 + datetime.timedelta(seconds=readings - 1))
    charts = wb.create_sheet("图表")
    charts.page_setup.paperSize = 9
    charts.sheet_properties.pageSetUpPr.fitToPage = True
    for n, (col, title, unit) in enumerate(CHARTS):
        chart = ScatterChart()
        chart.title = title
        chart.style = 13
        chart.legend = None
        times = Reference(ws, min_col=2, min_row=2, max_row=readings + 1)
        values = Reference(ws, min_col=col + 1, min_row=2, max_row=readings + 1)
        series = Series(values, times)
        series.tx = SeriesLabel(strRef=StrRef(f"'Sheet1'!${get_column_letter(col + 1)}$1"))
        series.marker.symbol = "none"
        series.graphicalProperties.line.width = 19050  # 1.5 pt in EMU
        chart.series.append(series)
        chart.x_axis.title = "时间"
        chart.x_axis.number_format = fmt
        chart.x_axis.scaling.min = lo
        chart.x_axis.scaling.max = hi
        chart.x_axis.majorUnit = tick
        chart.y_axis.title = unit
        chart.width, chart.height = 25.4, 9.5  # cm: 960 by 360 pixels
        charts.add_chart(chart, f"A{n * 19 + 1}")
    wb.save(out)
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    main()
