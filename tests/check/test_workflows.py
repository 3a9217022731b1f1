#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The GitHub Actions workflows of examples/grading/github pass a workflow
validator from the npm registry.

    test_workflows.py --workflows DIR --npm tests/check/npm --work DIR

The validator, @action-validator/cli, is pinned with its integrity hashes
in tests/check/npm/package-lock.json and installed by this test into WORK
with `npm ci` (from npm's cache when it holds it). Each workflow must pass
it, and a copy with a mistake must not, so that a validator that passes
everything cannot pass for a check. Exit 77 (skipped), saying why, when npm
is missing or cannot install it (no network and nothing cached).
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

from checklib import Checks

SKIP = 77


def install(npm_dir, work):
    """The validator's program, installed into work; None after saying why not."""
    if not shutil.which("npm"):
        print("npm is not installed: skipped")
        return None
    os.makedirs(work, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copy2(os.path.join(npm_dir, name), work)
    try:
        done = subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund", "--loglevel=error"],
                              cwd=work, capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired:
        print("npm ci took more than 240 s: skipped")
        return None
    program = os.path.join(work, "node_modules", ".bin", "action-validator")
    if done.returncode != 0 or not os.path.exists(program):
        print("npm ci could not install @action-validator/cli (no registry, nothing cached?): skipped\n%s"
              % done.stderr[-2000:])
        return None
    return program


def validate(program, path):
    done = subprocess.run([program, path], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout[-3000:] + done.stderr[-3000:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workflows", required=True)
    ap.add_argument("--npm", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    program = install(os.path.abspath(args.npm), os.path.abspath(args.work))
    if not program:
        return SKIP
    check = Checks()
    workflows = sorted(glob.glob(os.path.join(args.workflows, "*.yml")))
    check("workflows to check in %s" % args.workflows, workflows != [])
    for path in workflows:
        status, said = validate(program, path)
        print("%s: %s" % (os.path.basename(path), "valid" if status == 0 else said))
        check("%s passes the validator" % os.path.basename(path), status == 0)
        # The same with a job that names no runner: refused.
        with open(path) as f:
            text = f.read()
        broken = os.path.join(args.work, "broken-" + os.path.basename(path))
        with open(broken, "w") as f:
            f.write(text.replace("runs-on:", "runs-where:"))
        status, _ = validate(program, broken)
        check("%s without runs-on is refused" % os.path.basename(path), status != 0 and "runs-on:" in text)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
