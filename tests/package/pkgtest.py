# SPDX-License-Identifier: MIT
"""What the package tests share: commands run with a limit, checks that
collect their failures, the build installed under a scratch prefix, and the
Debian packages built from it.

    pkgtest.py --build BUILD --out DIR    builds the packages into DIR, afresh
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from ports import free_ports  # noqa: E402,F401

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

failures = []


def library_args(ap):
    """The options that say which library the build made."""
    ap.add_argument("--version", required=True, help="the project's version, x.y.z")
    ap.add_argument("--soversion", required=True, help="the shared library's ABI version")


def library(args):
    """The names of the build's library, from library_args' options: the
    soname, the file it links to (the soname, then the minor and patch
    version), the Debian package of the shared library, which carries the
    soname in its name, and all three packages."""
    minor_patch = ".".join(args.version.split(".")[1:])
    soname = "libdrel.so." + args.soversion
    return argparse.Namespace(
        version=args.version, soversion=args.soversion, soname=soname,
        real=soname + "." + minor_patch, package="libdrel" + args.soversion,
        packages=("drel", "libdrel" + args.soversion, "libdrel-dev"))


def check(what, cond):
    if not cond:
        failures.append(what)
    return cond


def run(cmd, **kw):
    """Runs cmd; its standard output, or the end of the test when it fails."""
    out = subprocess.run(cmd, capture_output=True, timeout=kw.pop("timeout", 200), **kw)
    if out.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (" ".join(cmd), out.returncode,
                         out.stdout.decode(errors="replace")[-3000:],
                         out.stderr.decode(errors="replace")[-3000:]))
    return out.stdout.decode()


def install(build, prefix):
    run(["cmake", "--install", build, "--prefix", prefix])


def needed(path):
    """The shared libraries an ELF file names as NEEDED."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", path]))


def multiarch():
    """The folder name of this machine's libraries below lib/, as Debian names it."""
    return run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()


def libdir(prefix):
    """The folder below prefix that holds libdrel: lib/<multiarch> or lib."""
    found = glob.glob(os.path.join(prefix, "lib", "*", "pkgconfig", "drel.pc"))
    found += glob.glob(os.path.join(prefix, "lib", "pkgconfig", "drel.pc"))
    if len(found) != 1:
        raise SystemExit("no single drel.pc below %s: %r" % (prefix, found))
    return os.path.dirname(os.path.dirname(found[0]))


# cpack's work is bounded but large: make's check that the whole build is
# up to date, three installs, dpkg-shlibdeps over every program, and the
# compression. Some 40 s for the sanitizer build on a machine run four times
# over; ten times that before it counts as hung.
CPACK_LIMIT = 600


def build_debs(build, out):
    """Runs cpack on the build into out, emptied first."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
        cwd=out, timeout=CPACK_LIMIT)


def debs_in(out):
    """The path of each package in out, by its name."""
    debs = {}
    for deb in sorted(glob.glob(os.path.join(out, "*.deb"))):
        debs[run(["dpkg-deb", "-f", deb, "Package"]).strip()] = deb
    return debs


def add_tree_args(ap):
    """The options that say where the library to look at comes from."""
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--install", metavar="BUILD", help="`cmake --install` of this build")
    source.add_argument("--debs", help="the Debian packages in this folder")


def library_tree(args, tmp):
    """The library as add_tree_args' options say, below tmp: the build
    installed under a scratch prefix, or the packages unpacked into a scratch
    root. Returns the prefix that holds include/ and lib/, the folder of the
    libraries, and pkg-config for drel there: its arguments in, its words
    out. The packages' drel.pc names /usr, which pkg-config is told lies
    where they were unpacked."""
    if args.install:
        prefix = os.path.join(tmp, "prefix")
        install(os.path.abspath(args.install), prefix)
    else:
        root = os.path.join(tmp, "root")
        for deb in debs_in(args.debs).values():
            run(["dpkg-deb", "-x", deb, root])
        prefix = os.path.join(root, "usr")
    lib = libdir(prefix)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    env.pop("PKG_CONFIG_LIBDIR", None)
    moved = [] if args.install else ["--define-variable=prefix=" + prefix]

    def pkg_config(*words):
        return run(["pkg-config"] + moved + list(words) + ["drel"], env=env).split()
    return prefix, lib, pkg_config


def finish(name):
    if failures:
        for f in failures:
            print("FAIL " + f, file=sys.stderr)
        print("%s: %d check(s) failed" % (name, len(failures)), file=sys.stderr)
        sys.exit(1)
    print("%s: all checks passed" % name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    build_debs(os.path.abspath(args.build), os.path.abspath(args.out))
    print("packages: " + " ".join(sorted(os.path.basename(p) for p in debs_in(args.out).values())))
