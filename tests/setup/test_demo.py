#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/demo as a fresh machine meets it: dpkg-query says every package
is missing and apt-get only records what it is asked. The demo must ask
for exactly packaging/packages/build, build without the tests, and move
the sample through every receiver intact."""

import os
import stat
import subprocess
import sys
import tempfile

import packages

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))

SHIMS = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": '#!/bin/sh\nprintf "%s\\n" "$*" >>"$DREL_APT_LOG"\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}


def main():
    build_list = packages.lists(ROOT)["build"]
    with tempfile.TemporaryDirectory(prefix="drel-demo-") as tmp:
        shims = os.path.join(tmp, "bin")
        os.mkdir(shims)
        for name, text in SHIMS.items():
            path = os.path.join(shims, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        log = os.path.join(tmp, "apt.log")
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"],
                   DREL_APT_LOG=log, DREL_DEMO_BUILD=os.path.join(tmp, "build"))
        done = subprocess.run([os.path.join(ROOT, "tools/demo")], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
        print(done.stdout)
        with open(log) as f:
            asked = f.read().splitlines()
        with open(os.path.join(tmp, "build", "CMakeCache.txt")) as f:
            cache = f.read()

    failures = []
    want = ["update -qq", "install -y -qq --no-install-recommends " + " ".join(build_list)]
    if asked != want:
        failures.append(f"apt-get was asked {asked!r}, not {want!r}")
    if "BUILD_TESTING:BOOL=OFF" not in cache or "GTest_DIR" in cache:
        failures.append("the demo's build configured the tests")
    if done.returncode != 0:
        failures.append(f"the demo exited {done.returncode}")
    rows = [line for line in done.stdout.splitlines() if "  identical  " in line]
    if len(rows) != 4:
        failures.append(f"{len(rows)} of the 4 copies are identical")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
