#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The example sender, built from the installed library by its own
CMakeLists.txt, passes drel-check's required tier and an exploration of a
few hundred cases, the hard kinds included.

    test_example.py --build BUILD --example examples/sender --cc CC
                    [--flags FLAGS] --check DREL_CHECK [--cases N]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import pkgtest  # noqa: E402

from checklib import REQUIRED, SENDER_ARGS, Checks, every_case_passed, load_report, run  # noqa: E402

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--example", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--flags", default="", help="the build's sanitizer flags")
    ap.add_argument("--check", required=True)
    ap.add_argument("--cases", type=int, default=300, help="cases explored")
    args = ap.parse_args()
    check = Checks()
    with tempfile.TemporaryDirectory(prefix="check-example-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        pkgtest.install(os.path.abspath(args.build), prefix)
        build = os.path.join(tmp, "cmake")
        pkgtest.run(["cmake", "-S", args.example, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                     "-DCMAKE_C_COMPILER=" + args.cc, "-DCMAKE_C_FLAGS=" + args.flags])
        pkgtest.run(["cmake", "--build", build])
        js = os.path.join(tmp, "r.json")
        done = run([args.check, "--json", js, "-j", "2", "--",
                    os.path.join(build, "sender")] + SENDER_ARGS)
        sys.stdout.write(done.stdout + done.stderr)
        check("drel-check: exit 0, not %d" % done.returncode, done.returncode == 0)
        report = load_report(js, check, "the required tier")
        rows = [(s["name"], s["verdict"]) for s in report.get("scenarios", [])]
        check("every required scenario passed: %s" % rows,
              rows == [(name, "pass") for name in REQUIRED])
        # Students copy it: it must hold up on any network the exploration
        # draws, the hard kinds included.
        done = run([args.check, "-q", "-j", "4", "--explore", str(args.cases), "--all", "--shrink-runs", "0",
                    "--json", js, "--", os.path.join(build, "sender")] + SENDER_ARGS, timeout=900)
        sys.stdout.write(done.stderr)
        every_case_passed(check, "--explore --all", load_report(js, check, "--explore"), args.cases)
        check("--explore --all: exit 0, not %d" % done.returncode, done.returncode == 0)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
