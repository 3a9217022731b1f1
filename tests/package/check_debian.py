# SPDX-License-Identifier: MIT
"""The Debian packages as Debian sees them.

The packages are those built from the build (pkgtest.py).
--lintian: runs lintian on each; any error or warning fails (an override
           must say why in its file).
--dpkg:    as root, installs the three packages with dpkg -i, uses them as
           their users would, and removes them again whatever happens:
           the loader finds libdrel.so.N (dpkg ran the ldconfig trigger), a
           program built from pkg-config's or find_package's answers alone
           builds and runs, one with names of its own (start, reset, ...)
           too, and tshark decodes a capture with -d and no -X
           (the dissector is where tshark loads Lua plugins for every user).
           Packages already installed on the machine are left alone: the
           test is skipped. One run at a time on a machine, by a lock.
"""

import argparse
import fcntl
import os
import re
import subprocess
import sys
import tempfile
import time

import check_library
import check_own_names
import pkgtest
from pkgtest import check, run

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wireshark"))
import drel_ws  # noqa: E402

PORT = 9000
CAPTURE = [(40000, PORT, drel_ws.packet(drel_ws.SYN, 0, 7)),
           (PORT, 40000, drel_ws.packet(drel_ws.ACK, 128, 7)),
           (40000, PORT, drel_ws.packet(drel_ws.DAT, 0, 7, b"hello")),
           (PORT, 40000, drel_ws.packet(drel_ws.ACK, 128, 8))]


def lintian(debs):
    out = subprocess.run(["lintian", "--fail-on", "error,warning"] + sorted(debs.values()),
                         capture_output=True, text=True, timeout=600)
    tags = [l for l in out.stdout.splitlines() if re.match(r"[EW]: ", l)]
    print(out.stdout, end="")
    check("lintian: exit %d, errors and warnings %r%s" % (out.returncode, tags, out.stderr[-1000:]),
          out.returncode == 0 and tags == [])


def dpkg(*args):
    """dpkg, waiting while another dpkg or apt holds the lock."""
    for _ in range(60):
        out = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, timeout=300)
        if out.returncode == 0 or "lock" not in out.stderr:
            return out
        time.sleep(2)
    return out


def installed(names):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n"] + list(names),
                         capture_output=True, text=True)
    return [l.split()[0] for l in out.stdout.splitlines() if l.endswith(" installed")]


def use_installed(tmp, library):
    """A sender's author's two ways of building, from /usr and nothing else."""
    env = dict(os.environ)
    for var in ("PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH"):
        env.pop(var, None)
    ldconfig = run(["ldconfig", "-p"])
    so = library.soname
    found = re.findall(r"^\s*%s \(.*\) => (\S+)$" % re.escape(so), ldconfig, re.M)
    check("ldconfig -p lists %s from the package: %r" % (so, found),
          len(found) == 1 and found[0].endswith("/lib/%s/%s" % (pkgtest.multiarch(), so)))
    exe = os.path.join(tmp, "use-drel")
    pc = run(["pkg-config", "--cflags", "--libs", "drel"], env=env).split()
    run(["cc", "-std=c11"] + check_library.STRICT
        + [os.path.join(check_library.CONSUMER, "use_drel.c"), "-o", exe] + pc, env=env)
    check_library.check_runs("pkg-config against /usr", exe, env)
    # With names of its own, and nothing but the plain command line.
    exe = os.path.join(tmp, "own-names")
    run(["cc"] + check_own_names.STRICT + [check_own_names.SOURCE, "-o", exe] + pc, env=env)
    check_own_names.check_runs("own names, pkg-config against /usr", exe)
    build = os.path.join(tmp, "cmake")
    run(["cmake", "-S", check_library.CONSUMER, "-B", build,
         "-DDREL_WANT_VERSION=" + check_library.cmake_version(library)], env=env)
    run(["cmake", "--build", build], env=env)
    check_library.check_runs("find_package against /usr", os.path.join(build, "use_c"), env)


def tshark_decodes(tmp, tshark, plugins):
    folders = run([tshark, "-G", "folders"], env=drel_ws.isolated_env(tmp))
    m = re.search(r"^Global Lua Plugins:\s*(\S+)\s*$", folders, re.M)
    if not check("tshark -G folders names the global Lua plugins: %r" % folders, m):
        return
    lua = os.path.join(m.group(1), "drel.lua")
    owner = subprocess.run(["dpkg", "-S", lua], capture_output=True, text=True).stdout
    check("%s comes from the package drel: %r" % (lua, owner), owner.startswith("drel: "))
    check("the build installs it below the prefix in %s, tshark looks in %s"
          % (plugins, m.group(1)), m.group(1) == os.path.join("/usr", plugins))
    cap = os.path.join(tmp, "known.pcap")
    drel_ws.write_pcap(cap, CAPTURE)
    out = subprocess.run([tshark, "-n", "-r", cap, "-d", "udp.port==%d,drel" % PORT,
                          "-T", "fields", "-e", "_ws.col.Protocol", "-e", "drel.type"],
                         env=drel_ws.isolated_env(tmp),
                         capture_output=True, text=True, timeout=60)
    drel_ws.check_no_lua_error(out.stderr)
    check("tshark -d udp.port==%d,drel with no -X: %r %r" % (PORT, out.stdout, out.stderr[-500:]),
          out.returncode == 0 and out.stdout == "DREL\t3\nDREL\t2\nDREL\t1\nDREL\t2\n")


def dpkg_install(debs, tmp, tshark, plugins, library):
    if os.geteuid() != 0:
        print("dpkg -i needs root: skipped")
        sys.exit(pkgtest.SKIP)
    lock = open(os.path.join(tempfile.gettempdir(), "drel-dpkg-test.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    there = installed(debs)
    if there:
        print("already installed on this machine, not touched: %s: skipped" % " ".join(there))
        sys.exit(pkgtest.SKIP)
    try:
        out = dpkg("-i", *sorted(debs.values()))
        if check("dpkg -i: exit %d %s" % (out.returncode, out.stderr[-2000:]), out.returncode == 0):
            check("installed: %r" % installed(debs), sorted(installed(debs)) == sorted(debs))
            use_installed(tmp, library)
            if plugins:
                tshark_decodes(tmp, tshark, plugins)
            else:
                print("this build installs no drel.lua for Wireshark to load: tshark not tried")
    finally:
        out = dpkg("--purge", *library.packages)
        check("dpkg --purge: exit %d %s" % (out.returncode, out.stderr[-2000:]), out.returncode == 0)
        check("left installed: %r" % installed(debs), installed(debs) == [])
        check("/usr/bin/quelmo removed", not os.path.exists("/usr/bin/quelmo"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--debs", required=True, help="where the packages of the build are")
    ap.add_argument("--tshark", default="tshark")
    ap.add_argument("--lua-plugins", default="",
                    help="where the build installs drel.lua for Wireshark, below the prefix")
    pkgtest.library_args(ap)
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--lintian", action="store_true")
    mode.add_argument("--dpkg", action="store_true")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="drel-debian-") as tmp:
        debs = pkgtest.debs_in(args.debs)
        library = pkgtest.library(args)
        check("cpack made %r" % sorted(debs), sorted(debs) == sorted(library.packages))
        if args.lintian:
            lintian(debs)
        else:
            dpkg_install(debs, tmp, args.tshark, args.lua_plugins, library)
    pkgtest.finish("lintian" if args.lintian else "dpkg -i")


if __name__ == "__main__":
    main()
