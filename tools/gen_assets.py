#!/usr/bin/env python3
"""Regenerates the derived pictures and files under res/.

Writes, from the drawings and colours below and the hand-written sheets:
  icons/<glyph>-<variant>.svg   line glyphs in every stroke variant
  icons/power-*.svg             power glyph of the create button
  icons/switch-*.svg            theme switch pictures
  images/icon.ico               application icon, nine PNG-compressed sizes
  qss/xp-dark.qss               dark.qss followed by xp-dark.in.qss
  res.qrc                       the resource collection listing all of the above

Only the standard library is used, and the output is byte-for-byte the same on every run,
so a changed file in a diff is a changed look.

Usage: gen_assets.py [--out DIR]   (DIR defaults to the repository's res/)
"""

import argparse
import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RES = os.path.join(ROOT, "res")

# --- line glyphs ----------------------------------------------------------------------------

LINE_WIDTH = "1.9"

# Stroke colour per variant: -d/-dh dark themes (normal/hover), -l/-lh light themes,
# -w the white title-bar buttons of the XP skin.
VARIANTS = [
    ("d", "#6d7484"),
    ("dh", "#c9cfda"),
    ("l", "#9aa0ab"),
    ("lh", "#15171c"),
    ("w", "#ffffff"),
]


def _gear_path():
    """Eight-toothed outline: alternating outer and inner arcs around (12, 12)."""
    teeth, outer, inner = 8, 9.6, 7.4
    step = 2 * math.pi / teeth
    pts = []
    for i in range(teeth):
        a = i * step - math.pi / 2
        for da, r in ((-0.17, inner), (-0.11, outer), (0.11, outer), (0.17, inner)):
            ang = a + da * step * 2.2
            pts.append((12 + r * math.cos(ang), 12 + r * math.sin(ang)))
    d = "M" + " L".join(f"{x:.2f} {y:.2f}" for x, y in pts) + " Z"
    return f'<path d="{d}"/><circle cx="12" cy="12" r="3"/>'


# Drawings on a 24-unit grid (stroke only) and their nominal pixel size.
GLYPHS = {
    "chev-down": (20, '<path d="M6 9.5 L12 15.5 L18 9.5"/>'),
    "chev-up": (20, '<path d="M6 14.5 L12 8.5 L18 14.5"/>'),
    "close": (22, '<path d="M7 7 L17 17 M17 7 L7 17"/>'),
    "copy": (15, '<rect x="8.5" y="8.5" width="12" height="12" rx="2.5"/>'
                 '<path d="M15.5 8.5 V6 A2.5 2.5 0 0 0 13 3.5 H6 A2.5 2.5 0 0 0 3.5 6 V13'
                 ' A2.5 2.5 0 0 0 6 15.5 H8.5"/>'),
    "gear": (22, _gear_path()),
    "info": (22, '<circle cx="12" cy="12" r="8.5"/><path d="M12 11 V16.5 M12 7.6 L12 7.8"/>'),
    "min": (22, '<path d="M7 12.5 H17"/>'),
    "user": (17, '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5 A7.5 7.5 0 0 1 19.5 20.5"/>'),
}


def _svg(width, height, view, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}"'
            f' viewBox="{view}">\n{body}\n</svg>\n')


def _stroke_group(colour, width, body):
    return (f'<g fill="none" stroke="{colour}" stroke-width="{width}"'
            f' stroke-linecap="round" stroke-linejoin="round">{body}</g>')


def line_glyphs():
    out = {}
    for name, (size, body) in GLYPHS.items():
        for variant, colour in VARIANTS:
            out[f"icons/{name}-{variant}.svg"] = _svg(
                size, size, "0 0 24 24", _stroke_group(colour, LINE_WIDTH, body))
    return out


# --- power glyph ----------------------------------------------------------------------------

# A ring open at the top with a bar through the gap, on the same 24-unit grid.
POWER_CENTRE = (12.0, 13.0)
POWER_RADIUS = 7.4
POWER_GAP_DEG = 40.0  # half-angle of the opening, measured from straight up
POWER_BAR = (12.0, 3.6, 11.2)  # x, top y, bottom y
POWER_WIDTH = 2.3
POWER_SIZE = 28

POWER_COLOURS = {
    "power-white": "#ffffff",
    "power-on-d": "#35c99a",
    "power-on-l": "#17a67d",
    "power-xp-on": "#f0820a",
}


def _power_body():
    cx, cy = POWER_CENTRE
    g = math.radians(POWER_GAP_DEG)
    dx, dy = POWER_RADIUS * math.sin(g), POWER_RADIUS * math.cos(g)
    x, top, bottom = POWER_BAR
    r = POWER_RADIUS
    return (f'<path d="M{cx - dx:.2f} {cy - dy:.2f} A{r} {r} 0 1 0 {cx + dx:.2f} {cy - dy:.2f}"/>'
            f'<path d="M{x:g} {top:g} V{bottom:g}"/>')


def power_glyphs():
    return {f"icons/{name}.svg": _svg(POWER_SIZE, POWER_SIZE, "0 0 24 24",
                                      _stroke_group(colour, POWER_WIDTH, _power_body()))
            for name, colour in POWER_COLOURS.items()}


# --- theme switch ---------------------------------------------------------------------------

# (track, knob, sun, moon, knob at right) per picture. By night the knob sits right and carries
# the moon, the sun is outlined on the track; by day the knob sits left and carries the sun,
# the moon is drawn faintly on the track.
SWITCHES = {
    "switch-dark": ("#232834", "#3a4150", "#6d7484", "#e8ebf1", True),
    "switch-light": ("#dfe3ea", "#ffffff", "#e3a44a", "#9aa0ab", False),
    "switch-xp-dark": ("#3c3c3c", "#5a5a5a", "#9a9a9a", "#ffc073", True),
    "switch-xp-light": ("#c9c4ad", "#ffffff", "#f0a30a", "#7a8aa8", False),
}


def _sun(cx, cy, colour, filled):
    rays = []
    for i in range(8):
        a = i * math.pi / 4
        c, s = math.cos(a), math.sin(a)
        rays.append(f"M{cx + 3.6 * c:.2f} {cy + 3.6 * s:.2f} L{cx + 5.0 * c:.2f} {cy + 5.0 * s:.2f}")
    fill = colour if filled else "none"
    return (f'<circle cx="{cx}" cy="{cy}" r="2.3" fill="{fill}" stroke="{colour}" stroke-width="1.2"/>'
            f'<path d="{" ".join(rays)}" fill="none" stroke="{colour}" stroke-width="1.2"'
            f' stroke-linecap="round"/>')


def _moon(cx, cy, colour, opacity):
    # Crescent: the outer circle (r 4.2) minus a circle shifted up and right.
    return (f'<path d="M{cx + 1.1:.2f} {cy - 4.05:.2f} A4.2 4.2 0 1 0 {cx + 4.05:.2f} {cy + 1.1:.2f}'
            f' A3.3 3.3 0 0 1 {cx + 1.1:.2f} {cy - 4.05:.2f} Z" fill="{colour}"'
            f' fill-opacity="{opacity}"/>')


def switches():
    out = {}
    for name, (track, knob, sun, moon, right) in SWITCHES.items():
        left_x, right_x, cy = 9, 25, 9
        parts = [f'<rect x="0" y="0" width="34" height="18" rx="9" ry="9" fill="{track}"/>']
        if right:
            parts.append(_sun(left_x, cy, sun, False))
            parts.append(f'<circle cx="{right_x}" cy="{cy}" r="7" fill="{knob}"/>')
            parts.append(_moon(right_x, cy, moon, "1"))
        else:
            parts.append(_moon(right_x, cy, moon, "0.45"))
            parts.append(f'<circle cx="{left_x}" cy="{cy}" r="7" fill="{knob}"/>')
            parts.append(_sun(left_x, cy, sun, True))
        out[f"icons/{name}.svg"] = _svg(34, 18, "0 0 34 18", "".join(parts))
    return out


# --- application icon -----------------------------------------------------------------------

ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
ICON_TOP = (0xff, 0x7a, 0x55)  # the create button's gradient
ICON_BOTTOM = (0xf0, 0x56, 0x2e)


def _seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * vx, py - ay - t * vy)


def _power_dist(x, y):
    """Distance, in grid units, from (x, y) to the centre line of the power glyph."""
    cx, cy = POWER_CENTRE
    dx, dy = x - cx, y - cy
    # Angle from straight up, 0..pi either side.
    ang = abs(math.atan2(dx, -dy))
    g = math.radians(POWER_GAP_DEG)
    if ang >= g:
        ring = abs(math.hypot(dx, dy) - POWER_RADIUS)
    else:
        ex, ey = POWER_RADIUS * math.sin(g), -POWER_RADIUS * math.cos(g)
        ring = min(math.hypot(dx - ex, dy - ey), math.hypot(dx + ex, dy - ey))
    bx, top, bottom = POWER_BAR
    return min(ring, _seg_dist(x, y, bx, top, bx, bottom))


def _clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def render_icon(size):
    """RGBA rows of the icon: a gradient disc carrying the white power glyph."""
    radius = size / 2.0 - (0.5 if size < 32 else size / 64.0)
    # The glyph takes a 28/51 share of the disc, as on the create button; the smallest sizes
    # enlarge it so that it stays readable.
    share = 0.7 if size <= 24 else 28.0 / 51.0
    glyph_scale = share * size / 24.0  # pixels per grid unit
    # Thin strokes vanish at small sizes: keep at least 1.4 px.
    half_stroke = max(POWER_WIDTH * glyph_scale, 1.4) / 2.0
    off = (size - 24.0 * glyph_scale) / 2.0
    rows = []
    for j in range(size):
        row = bytearray()
        py = j + 0.5
        t = j / (size - 1)
        base = [round(a + (b - a) * t) for a, b in zip(ICON_TOP, ICON_BOTTOM)]
        for i in range(size):
            px = i + 0.5
            disc = _clamp01(radius - math.hypot(px - size / 2.0, py - size / 2.0) + 0.5)
            if disc == 0.0:
                row += b"\0\0\0\0"
                continue
            d = _power_dist((px - off) / glyph_scale, (py - off) / glyph_scale) * glyph_scale
            glyph = _clamp01(half_stroke - d + 0.5)
            rgb = [round(c + (255 - c) * glyph) for c in base]
            row += bytes(rgb) + bytes([round(255 * disc)])
        rows.append(bytes(row))
    return rows


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))


def png(size, rows):
    raw = b"".join(b"\0" + r for r in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n"
            + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + _png_chunk(b"IDAT", zlib.compress(raw, 9))
            + _png_chunk(b"IEND", b""))


def ico(images):
    """ICO container of (size, png bytes) pairs; 256 is stored as 0 in the directory."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, payload = b"", b""
    for size, data in images:
        dim = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        payload += data
    return head + entries + payload


def icon():
    return {"images/icon.ico": ico([(s, png(s, render_icon(s))) for s in ICON_SIZES])}


# --- style sheets and resource collection ---------------------------------------------------

XP_HEADER = ("/* Generated by tools/gen_assets.py: dark.qss followed by xp-dark.in.qss.\n"
             "   Edit those two and regenerate; do not edit this file. */\n\n")


def xp_dark(src):
    with open(os.path.join(src, "qss", "dark.qss"), encoding="utf-8") as f:
        base = f.read()
    with open(os.path.join(src, "qss", "xp-dark.in.qss"), encoding="utf-8") as f:
        form = f.read()
    return {"qss/xp-dark.qss": XP_HEADER + base.rstrip("\n") + "\n\n" + form}


SHEETS = ["qss/dark.qss", "qss/light.qss", "qss/xp-dark.qss", "qss/xp-light.qss"]


def qrc(files):
    lines = ["<!DOCTYPE RCC>", '<RCC version="1.0">', '<qresource prefix="/">']
    lines += [f"  <file>{name}</file>" for name in sorted(set(files) | set(SHEETS))]
    lines += ["</qresource>", "</RCC>", ""]
    return {"res.qrc": "\n".join(lines)}


def generate(src):
    """Every generated file: relative path -> text or bytes."""
    out = {}
    out.update(line_glyphs())
    out.update(power_glyphs())
    out.update(switches())
    out.update(icon())
    out.update(xp_dark(src))
    out.update(qrc(list(out)))
    return out


def write(out_dir, files):
    for rel, content in sorted(files.items()):
        path = os.path.join(out_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        with open(path, "wb") as f:
            f.write(data)


def main(argv):
    parser = argparse.ArgumentParser(description="Regenerate the pictures and files under res/.")
    parser.add_argument("--out", default=RES, help="output directory (default: res/)")
    parser.add_argument("--src", default=RES, help="directory holding qss/dark.qss and "
                        "qss/xp-dark.in.qss (default: res/)")
    args = parser.parse_args(argv)
    try:
        files = generate(args.src)
        write(args.out, files)
    except OSError as e:
        print(f"gen_assets: {e}", file=sys.stderr)
        return 1
    print(f"gen_assets: {len(files)} files written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
