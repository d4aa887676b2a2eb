#!/usr/bin/python3
"""Writes the rows of a full recording with openpyxl in write-only mode, for
comparison with the tool's own writer: the same header, and per reading a
number, a date-time shown as yyyy-mm-dd  hh:mm:ss and three numbers shown
with three decimals and their unit. Prints the seconds the writing took,
from the new workbook to the closed file.

usage: openpyxl_write.py OUT.xlsx READINGS FIRST-TIME(ISO)
"""
import datetime
import sys
import time

from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell


def main():
    out, readings, first = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t0 = datetime.datetime.fromisoformat(first)
    start = time.perf_counter()
    wb = Workbook(write_only=True)
    ws = wb.create_sheet()
    ws.append(["序号", "时间", "电压", "电流", "功率"])

    def cell(value, fmt):
        c = WriteOnlyCell(ws, value=value)
        c.number_format = fmt
        return c

    for i in range(readings):
        ws.append([
            i + 1,
            cell(t0 + datetime.timedelta(seconds=i), "yyyy-mm-dd  hh:mm:ss"),
            cell((12345 + i % 100) / 1000, '0.000"V"'),
            cell((123 + i % 7) / 1000, '0.000"mA"'),
            cell((1234 + i % 50) / 1000, '0.000"W"'),
        ])
    wb.save(out)
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    main()
