#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""drel-check's --html page, rendered by a real headless browser.

    test_html.py DREL_CHECK

One run with a pass and a failure writes the page and the JSON report.
The page must name no outside resource; chromium must render it (exit 0, a
screenshot of many colours, not one) and its DOM, as the browser built it,
must hold the verdict table with failures first and the same names and
verdicts as the JSON, and a drawing for each scenario. Exit 77 (skipped)
when chromium is not installed.
"""

import html.parser
import json
import os
import shutil
import struct
import sys
import tempfile
import zlib

from checklib import Checks, gbn, run

BROWSERS = ("chromium", "chromium-browser")


def png_pixels(data):
    """(width, height, set of distinct pixel values) of an 8-bit RGB or
    RGBA PNG without interlacing, as a browser's screenshot is."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("PNG of depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    prev = bytearray(stride)
    colours = set()
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        colours.update(bytes(line[x:x + bpp]) for x in range(0, stride, bpp))
        prev = line
    return width, height, colours


class Page(html.parser.HTMLParser):
    """What the tests read of a page: the verdict rows, the ids of the
    scenarios' elements that hold a drawing, and every outside reference."""

    def __init__(self):
        super().__init__()
        self.rows, self.drawn, self.outside = [], set(), []
        self.in_table, self.current = False, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("src", "href"):
            value = a.get(key)
            if value is not None and not value.startswith(("#", "data:")):
                self.outside.append("%s %s=%s" % (tag, key, value))
        if tag == "link" or (tag == "script" and "src" in a):
            self.outside.append(tag)
        if tag == "table" and a.get("id") == "verdicts":
            self.in_table = True
        if self.in_table and tag == "tr" and "data-name" in a:
            self.rows.append((a["data-name"], a.get("class")))
        # A drawing belongs to the scenario whose element came last before it.
        if a.get("id", "").startswith("scenario-"):
            self.current = a["id"]
        if tag == "svg" and self.current:
            self.drawn.add(self.current)

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_table = False


def read_page(text):
    page = Page()
    page.feed(text)
    page.close()
    return page


def main():
    tool = sys.argv[1]
    browser = next((shutil.which(b) for b in BROWSERS if shutil.which(b)), None)
    if browser is None:
        print("no chromium: skipped")
        return 77
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="check-html-") as work:
        page_path, js = os.path.join(work, "page.html"), os.path.join(work, "r.json")
        done = run([tool, "-q", "--html", page_path, "--json", js,
                    "--only", "^(one-byte|empty-file)$", "--"] + gbn("wrong-bytes"))
        check("drel-check: exit 1 for one failure, not %d: %s" % (done.returncode, done.stderr),
              done.returncode == 1)
        try:
            with open(js) as f:
                report = json.load(f)
            with open(page_path, encoding="utf-8") as f:
                source = f.read()
        except (OSError, ValueError) as e:
            check("reports: %s" % e, False)
            return check.status()
        verdicts = [(s["name"], s["verdict"]) for s in report["scenarios"]]
        check("the run: one pass, one failure: %s" % verdicts,
              sorted(v for _, v in verdicts) == ["fail", "pass"])
        want = [v for v in verdicts if v[1] == "fail"] + [v for v in verdicts if v[1] == "pass"]

        written = read_page(source)
        check("self-contained: %s" % written.outside, written.outside == [])

        shot = os.path.join(work, "out.png")
        common = [browser, "--headless", "--no-sandbox", "--disable-gpu",
                  "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=1200,900"]
        url = "file://" + page_path
        done = run(common + ["--screenshot=" + shot, url], timeout=120, cwd=work)
        check("screenshot: chromium exit 0, not %d" % done.returncode, done.returncode == 0)
        try:
            with open(shot, "rb") as f:
                width, height, colours = png_pixels(f.read())
            check("screenshot: 1200 x 900, not %d x %d" % (width, height),
                  (width, height) == (1200, 900))
            # Text, borders, two row colours and the drawings make many
            # more; a blank or failed page is one or two.
            check("screenshot: %d distinct colours" % len(colours), len(colours) >= 16)
        except (OSError, ValueError, TypeError, zlib.error) as e:
            check("screenshot: %s" % e, False)

        done = run(common + ["--dump-dom", url], timeout=120, cwd=work)
        check("DOM: chromium exit 0, not %d" % done.returncode, done.returncode == 0)
        dom = read_page(done.stdout)
        check("DOM: the rows %s are the JSON's verdicts, failures first: %s"
              % (dom.rows, want), dom.rows == want)
        want_ids = {"scenario-" + name for name, _ in verdicts}
        check("DOM: a drawing in %s, expected in %s" % (sorted(dom.drawn), sorted(want_ids)),
              dom.drawn >= want_ids)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
