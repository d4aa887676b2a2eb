"""Reads an X window dump (xwd) on stdin.

    xwd_pixel.py X,Y ...     prints "R G B" of each window pixel, one a line
    xwd_pixel.py --png FILE  writes the whole dump as a PNG, for a look later

Only TrueColor dumps in Z format, which is what xwd writes for a 24-bit screen.
"""
import struct
import sys
import zlib

FIELDS = ("header_size file_version pixmap_format pixmap_depth width height xoffset "
          "byte_order bitmap_unit bitmap_bit_order bitmap_pad bits_per_pixel bytes_per_line "
          "visual_class red_mask green_mask blue_mask bits_per_rgb colormap_entries ncolors "
          "window_width window_height window_x window_y window_bdrwidth").split()

data = sys.stdin.buffer.read()
if len(data) < 100:
    sys.exit("xwd_pixel: no dump on stdin")
h = dict(zip(FIELDS, struct.unpack(">25I", data[:100])))
if h["pixmap_format"] != 2 or h["bits_per_pixel"] not in (24, 32):
    sys.exit("xwd_pixel: unexpected dump format %r" % h)
# The colour map follows the header; 12 bytes an entry.
pixels = h["header_size"] + 12 * h["ncolors"]
step = h["bits_per_pixel"] // 8
order = "little" if h["byte_order"] == 0 else "big"


def channel(value, mask):
    shift = (mask & -mask).bit_length() - 1
    return (value & mask) >> shift


def rgb(x, y):
    at = pixels + y * h["bytes_per_line"] + x * step
    value = int.from_bytes(data[at:at + step], order)
    return tuple(channel(value, h[m]) for m in ("red_mask", "green_mask", "blue_mask"))


if sys.argv[1:2] == ["--png"]:
    w, ht = h["width"], h["height"]
    rows = b"".join(b"\0" + b"".join(bytes(rgb(x, y)) for x in range(w)) for y in range(ht))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(sys.argv[2], "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, ht, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    sys.exit(0)

for point in sys.argv[1:]:
    x, y = (int(v) for v in point.split(","))
    if not (0 <= x < h["width"] and 0 <= y < h["height"]):
        sys.exit("xwd_pixel: %d,%d lies outside the %dx%d dump" % (x, y, h["width"], h["height"]))
    print("%d %d %d" % rgb(x, y))
