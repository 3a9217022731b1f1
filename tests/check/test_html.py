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
import sys
import tempfile
import zlib

from checklib import Checks, gbn, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import png  # noqa: E402

BROWSERS = ("chromium", "chromium-browser")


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
                width, height, rows = png.pixels(f.read())
            colours = {px for row in rows for px in row}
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
