# SPDX-License-Identifier: MIT
"""The diagram in a real browser: headless Chromium renders drel-trace's SVG
of a hand-written trace to a PNG, which must be the size asked for and show
the marks in their colours, not a blank or broken page.

usage: test_render.py DREL_TRACE FIXTURES_DIR
"""

import os
import shutil
import subprocess
import sys

import tracelib

WIDTH, HEIGHT = 1100, 700
# Colours of the diagram's marks (as its style sheet gives them).
COLOURS = {"data": (0x1F, 0x6F, 0xB4), "dropped": (0xF2, 0x8E, 0x2B), "ack": (0x2A, 0x9D, 0x3A)}


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    # Not there: a failure, never a skip; tests/run installs it.
    raise AssertionError("chromium is not installed (Debian package chromium, listed in tests/packages)")


def near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def main():
    tool, fixtures = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    browser = find_chromium()
    work = tracelib.workdir("drel-trace-render-")
    try:
        shutil.copy(os.path.join(fixtures, "reorder.trace"), work)
        p = tracelib.run([tool, "--svg", "reorder.svg", "reorder.trace"], cwd=work)
        assert p.returncode == 0, p.stderr
        profile = os.path.join(work, "profile")
        os.mkdir(profile)
        png = os.path.join(work, "reorder.png")
        cmd = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--hide-scrollbars", f"--user-data-dir={profile}", f"--screenshot={png}",
               f"--window-size={WIDTH},{HEIGHT}", "file://" + os.path.join(work, "reorder.svg")]
        try:
            r = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=90)
        except subprocess.TimeoutExpired:
            raise AssertionError("chromium did not finish within 90 s")
        assert r.returncode == 0 and os.path.exists(png), r.stdout.decode(errors="replace")[-2000:]

        width, height, rows = tracelib.png_pixels(png)
        assert (width, height) == (WIDTH, HEIGHT), (width, height)
        pixels = [px for row in rows for px in row]
        distinct = set(pixels)
        assert len(distinct) >= 16, f"only {len(distinct)} distinct pixel values"
        white = sum(px == (255, 255, 255) for px in pixels)
        assert 0.5 < white / len(pixels) < 0.995, f"{white} of {len(pixels)} pixels white"
        for kind, colour in COLOURS.items():
            n = sum(near(px, colour) for px in pixels)
            assert n >= 6, f"{kind}: {n} pixels of its colour"
        # Dark pixels: the title, axes and labels were drawn.
        dark = sum(max(px) < 80 for px in pixels)
        assert dark > 2000, f"{dark} dark pixels"
    finally:
        tracelib.cleanup(work)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
