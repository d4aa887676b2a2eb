"""What the peer writers share: the recording's layout and readings, as the
tool's benchmark builds them (bench/fullbook.cpp), and its time axis."""
import datetime
import math

HEADER = ["序号", "时间", "电压", "电流", "功率"]
# The widths the tool gives a full recording's columns.
COLUMN_WIDTHS = [8.43, 22, 9, 9, 8.43]
# Column (from 0), title and unit of each chart.
CHARTS = [(2, "电压 (V)", "V"), (3, "电流 (mA)", "mA"), (4, "功率 (W)", "W")]

_EPOCH = datetime.datetime(1899, 12, 30)
_TICKS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
          43200, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400]


def reading(i):
    """Volts, milliamps and watts of reading i, counted from 0."""
    return (12345 + i % 100) / 1000, (123 + i % 7) / 1000, (1234 + i % 50) / 1000


def time_axis(first, last):
    """Minimum, maximum and tick of the time axis in days, and its labels."""
    start = round((first - _EPOCH).total_seconds())
    end = max(start, round((last - _EPOCH).total_seconds()))
    tick = next((t for t in _TICKS if (end - start) / t <= 8), _TICKS[-1])
    lo = math.floor(start / tick) * tick
    hi = max(lo + tick, math.ceil(end / tick) * tick)
    if first.date() != last.date():
        fmt = "mm-dd hh:mm"
    else:
        fmt = "hh:mm:ss" if tick < 60 else "hh:mm"
    return lo / 86400, hi / 86400, tick / 86400, fmt
