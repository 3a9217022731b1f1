# SPDX-License-Identifier: MIT
"""The installed library, used the way a sender's author uses it.

The build is installed under a scratch prefix. There must be
include/drel/drel.h (the tree's header), libdrel.a, and libdrel.so ->
libdrel.so.N -> libdrel.so.N.<minor>.<patch>, with the soname libdrel.so.N, needing
the C library alone (in a plain build), and exporting exactly the global
names of libdrel.a but the clock origin (a function declared without
DREL_API would be missing). Then consumer/use_drel.c
is built against it:
  - with the command line that `pkg-config --cflags --libs drel` gives, as C11
    and as C++20 (-pedantic -Wall -Wextra -Werror), with the build's compilers
    and with clang; and as C11 against the static library, with nothing beyond
    the C library (no libstdc++);
  - by a separate CMake project (consumer/) that asks for find_package(drel
    x.y) of the build's version and links drel::drel and drel::drel_static;
    the minor versions either side, and the next major one, are refused.
Every program built runs and must print what the library really did: the
wire format, the trace line, and one packet each way over loopback.
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile

import pkgtest
from pkgtest import check, run

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
STRICT = ["-pedantic", "-Wall", "-Wextra", "-Werror"]

# What use_drel prints, line by line; the trace lines' times by pattern.
EXPECTED = [
    r"put32 01 02 03 04 get32 01020304",
    r"types \?\?\? dat ack syn fin rst \?\?\?",
    r"format \[ 12\.3457 s ack seq 7 win 128 len 12\]",
    r" 0\.0000 s dat seq 5 win 0 len 17",
    r"sent 17",
    r" \d+\.\d{4} r dat seq 5 win 0 len 17",
    r"read 17: dat seq 5 \[hello\]",
    r"untraced 12: ack seq 6 win 128",
    r"trace error 0",
]


def check_runs(label, program, env=None, expected=EXPECTED, stderr=b""):
    """Runs a consumer on two free ports and compares what it prints with
    expected, line by line, and its standard error with stderr."""
    for _ in range(3):
        out = subprocess.run([program] + [str(p) for p in pkgtest.free_ports(2)], env=env,
                             capture_output=True, timeout=30)
        if b"bind: " not in out.stderr:  # else a port was taken meanwhile: again
            break
    lines = out.stdout.decode(errors="replace").splitlines()
    check("%s: exit %d, stderr %r" % (label, out.returncode, out.stderr),
          out.returncode == 0 and out.stderr == stderr)
    check("%s printed %r" % (label, lines),
          len(lines) == len(expected)
          and all(re.fullmatch(e, l) for e, l in zip(expected, lines)))


def defined_globals(path, dynamic):
    """Names of the functions and variables a library defines for others."""
    cmd = ["nm", "--defined-only", "-D" if dynamic else "-g", path]
    names = set()
    for line in run(cmd).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBR" and not parts[2].startswith("__"):
            names.add(parts[2])
    return names


def cmake_version(library):
    """The version a program's author asks find_package for: major.minor."""
    return ".".join(library.version.split(".")[:2])


def check_files(prefix, lib, source_header, library, sanitized):
    header = os.path.join(prefix, "include", "drel", "drel.h")
    if check("include/drel/drel.h installed", os.path.isfile(header)):
        with open(header, "rb") as a, open(source_header, "rb") as b:
            check("include/drel/drel.h is the tree's", a.read() == b.read())
    real, so = library.real, library.soname
    check("libdrel.so -> %s: %r" % (so, os.readlink(os.path.join(lib, "libdrel.so"))),
          os.readlink(os.path.join(lib, "libdrel.so")) == so)
    check("%s -> %s" % (so, real), os.readlink(os.path.join(lib, so)) == real)
    shared = os.path.join(lib, real)
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", run(["readelf", "-d", shared]))
    check("soname %r" % soname, soname == [so])
    # A sanitized build's run-time brings libraries of its own.
    if not sanitized:
        check("libdrel.so needs %r, want libc.so.6 alone" % pkgtest.needed(shared),
              pkgtest.needed(shared) == ["libc.so.6"])
    static = os.path.join(lib, "libdrel.a")
    exported = defined_globals(shared, True)
    archived = defined_globals(static, False)
    # The clock origin is the library's own: libdrel.a holds it for the
    # program it goes into, libdrel.so keeps it.
    archived -= {"drel_clock_origin"}
    check("the shared library exports the static one's names: missing %r, extra %r"
          % (sorted(archived - exported), sorted(exported - archived)),
          exported == archived and {"drel_sendpkt", "drel_read_with_timer"} <= exported)


def check_pkg_config(prefix, lib, work, compilers, flags, library):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
    env.pop("PKG_CONFIG_LIBDIR", None)
    pc = lambda *a: run(["pkg-config"] + list(a) + ["drel"], env=env).split()  # noqa: E731
    check("pkg-config --modversion", pc("--modversion") == [library.version])
    cflags, libs = pc("--cflags"), pc("--libs")
    check("pkg-config --cflags %r" % cflags, cflags == ["-I" + os.path.join(prefix, "include")])
    check("pkg-config --libs %r" % libs, libs == ["-L" + lib, "-ldrel"])
    source = os.path.join(CONSUMER, "use_drel.c")
    loaded = dict(os.environ, LD_LIBRARY_PATH=lib)
    for cc, cxx in compilers:
        for lang, compiler, std in (("C11", cc, ["-std=c11"]), ("C++20", cxx, ["-std=c++20", "-x", "c++"])):
            label = "%s %s, shared" % (os.path.basename(compiler), lang)
            exe = os.path.join(work, "use-%s-%s" % (os.path.basename(compiler), lang))
            run([compiler] + std + STRICT + flags + cflags + [source, "-o", exe] + libs)
            check("%s: needs %s: %r" % (label, library.soname, pkgtest.needed(exe)),
                  library.soname in pkgtest.needed(exe))
            check_runs(label, exe, loaded)
        # The static library: a plain C link, with what --static adds.
        label = "%s C11, static" % os.path.basename(cc)
        exe = os.path.join(work, "use-%s-static" % os.path.basename(cc))
        run([cc, "-std=c11"] + STRICT + flags + cflags + [source, "-o", exe, "-Wl,-Bstatic"]
            + pc("--libs", "--static") + ["-Wl,-Bdynamic"])
        if not flags:
            check("%s: needs %r, want libc.so.6 alone" % (label, pkgtest.needed(exe)),
                  pkgtest.needed(exe) == ["libc.so.6"])
        check_runs(label, exe)


def configure(src, build, prefix, extra=()):
    return subprocess.run(["cmake", "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix]
                          + list(extra), capture_output=True, timeout=200)


def check_cmake(prefix, work, compilers, flags, library):
    cc, cxx = compilers[0]
    build = os.path.join(work, "cmake-consumer")
    strict = " ".join(STRICT + flags)
    out = configure(CONSUMER, build, prefix,
                    ["-DDREL_WANT_VERSION=" + cmake_version(library), "-DCMAKE_C_COMPILER=" + cc,
                     "-DCMAKE_CXX_COMPILER=" + cxx, "-DCMAKE_C_FLAGS=" + strict,
                     "-DCMAKE_CXX_FLAGS=" + strict])
    if not check("find_package(drel %s): %s" % (cmake_version(library),
                                                 out.stderr.decode(errors="replace")[-2000:]),
                 out.returncode == 0):
        return
    run(["cmake", "--build", build])
    so = library.soname
    for target, lib in (("use_c", so), ("use_cxx", so), ("use_static", None)):
        exe = os.path.join(build, target)
        libs = pkgtest.needed(exe)
        check("find_package %s needs %r" % (target, libs), (lib in libs) if lib else so not in libs)
        check_runs("find_package " + target, exe)

    # The version file: a 0.x library promises nothing across minor versions.
    probe = os.path.join(work, "probe")
    os.makedirs(probe)
    with open(os.path.join(probe, "CMakeLists.txt"), "w") as f:
        # A language, so that CMake knows the multiarch folder to search.
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES C)\n"
                "find_package(drel ${WANT} REQUIRED)\n")
    # The minor versions either side of the build's, and the next major one.
    major, minor = (int(n) for n in library.version.split(".")[:2])
    refused = ["%d.%d" % (major, minor + 1), "%d.0" % (major + 1)]
    if minor > 0:
        refused.insert(0, "%d.%d" % (major, minor - 1))
    for want in refused:
        out = configure(probe, os.path.join(probe, "build"), prefix, ["-DWANT=" + want])
        check("find_package(drel %s) refused: %d" % (want, out.returncode),
              out.returncode != 0 and re.search(rb"not accepted:\s+\S+drel-config.cmake, version: "
                                                + library.version.encode(), out.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--header", required=True)
    pkgtest.library_args(ap)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--flags", default="", help="the build's sanitizer flags, for every program")
    args = ap.parse_args()
    flags = args.flags.split()
    compilers = [(args.cc, args.cxx)]
    # Clang too, unless a sanitizer run-time of the build's compiler is in play.
    if not flags and shutil.which("clang") and "clang" not in os.path.basename(args.cc):
        compilers.append((shutil.which("clang"), shutil.which("clang++")))

    with tempfile.TemporaryDirectory(prefix="drel-lib-") as tmp:
        prefix = os.path.join(tmp, "prefix")
        pkgtest.install(os.path.abspath(args.build), prefix)
        lib = pkgtest.libdir(prefix)
        library = pkgtest.library(args)
        check_files(prefix, lib, args.header, library, bool(flags))
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        check_pkg_config(prefix, lib, work, compilers, flags, library)
        check_cmake(prefix, work, compilers, flags, library)
    pkgtest.finish("installed library")


if __name__ == "__main__":
    main()
