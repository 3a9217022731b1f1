# SPDX-License-Identifier: MIT
"""Where the installed files land, from `cmake --install` or from the Debian
package that `cpack -G DEB` builds, and whether the programs run from there.

--install: installs the build under a scratch prefix.
--deb:     builds the package in a scratch folder, reads its control fields
           and contents with dpkg-deb, and extracts it into a scratch root.
Either way the tree must hold the three receivers and every installed
program in bin/ with its manual page in share/man/man1/, and the dissector
in share/drel/; `man` must find each page there, and each receiver run from
there must print its usage line and exit 1 on a wrong argument count.
"""

import argparse
import glob
import gzip
import os
import re
import stat
import subprocess
import sys
import tempfile

RECEIVERS = {
    "quelmo": b"uso: quelmo dir_ip_emisor puerto_emisor puerto_quelmo\n",
    "brisko": b"uso: brisko dir_ip puerto_envio puerto_recepcion\n",
    "olvek": b"uso: olvek dir_ip puerto_envio puerto_recepcion porcentaje_p\xe9rdidas\n",
}

failures = []


def check(what, cond):
    if not cond:
        failures.append(what)
    return cond


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, timeout=200, **kw)
    if out.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (" ".join(cmd), out.returncode,
                         out.stdout.decode(errors="replace")[-3000:],
                         out.stderr.decode(errors="replace")[-3000:]))
    return out.stdout.decode()


def check_tree(prefix, dissector_source, label):
    """prefix: the folder that holds bin/ and share/ (e.g. <root>/usr)."""
    bindir = os.path.join(prefix, "bin")
    mandir = os.path.join(prefix, "share", "man")
    programs = sorted(os.listdir(bindir)) if os.path.isdir(bindir) else []
    pages = sorted(os.path.basename(p)[:-len(".1.gz")]
                   for p in glob.glob(os.path.join(mandir, "man1", "*.1.gz")))
    for r in RECEIVERS:
        check("%s: bin/%s" % (label, r), r in programs)
    check("%s: a manual page for every program: programs %r, pages %r"
          % (label, programs, pages), programs == pages)

    for prog in programs:
        mode = os.stat(os.path.join(bindir, prog)).st_mode
        check("%s: bin/%s is executable by all" % (label, prog),
              stat.S_ISREG(mode) and mode & 0o111 == 0o111)
    # man finds each page where a Debian user's man looks, below share/man.
    if pages:
        found = subprocess.run(["man", "--manpath", mandir, "-w", "1"] + pages,
                               capture_output=True, timeout=60)
        check("%s: man -w finds %r: %r" % (label, pages, found.stdout),
              found.stdout.decode().split()
              == [os.path.join(mandir, "man1", page + ".1.gz") for page in pages])
    for page in pages:
        with gzip.open(os.path.join(mandir, "man1", page + ".1.gz")) as f:
            # The first request after the comment lines is the title.
            first = next((l for l in f if not l.startswith(b'.\\"')), b"")
            check("%s: %s.1.gz is a manual page" % (label, page),
                  first.startswith(b".TH " + page.upper().encode() + b" 1 "))

    lua = os.path.join(prefix, "share", "drel", "drel.lua")
    if check("%s: share/drel/drel.lua" % label, os.path.isfile(lua)):
        with open(lua, "rb") as a, open(dissector_source, "rb") as b:
            check("%s: share/drel/drel.lua is the dissector" % label, a.read() == b.read())
    check("%s: share/drel/README.md" % label,
          os.path.isfile(os.path.join(prefix, "share", "drel", "README.md")))

    # Run from the installed tree, in an empty folder: the exact usage line,
    # exit status 1, and no outputFile.
    for r, usage in RECEIVERS.items():
        path = os.path.join(bindir, r)
        if not os.path.exists(path):
            continue
        with tempfile.TemporaryDirectory() as cwd:
            out = subprocess.run([path, "127.0.0.1", "9"], cwd=cwd, capture_output=True,
                                 timeout=10, stdin=subprocess.DEVNULL)
            left = os.listdir(cwd)
        check("%s: %s with two arguments: exit %d, want 1" % (label, r, out.returncode),
              out.returncode == 1)
        check("%s: %s usage line %r, want %r" % (label, r, out.stderr, usage), out.stderr == usage)
        check("%s: %s left %r behind" % (label, r, left), left == [])
    return programs


def shared_libraries(program):
    """The paths of the shared libraries the dynamic loader maps for a program."""
    out = run(["ldd", program])
    return re.findall(r"(/\S+) \(0x", out.replace("=> ", ""))


def owning_packages(paths):
    """The Debian package that holds each library, seen through the /usr merge,
    with one dpkg query for all of them."""
    candidates = {}
    for path in paths:
        forms = [path, os.path.realpath(path)]
        forms += [f[len("/usr"):] for f in list(forms) if f.startswith("/usr/")]
        for f in forms:
            candidates.setdefault(f, path)
    out = subprocess.run(["dpkg", "-S"] + sorted(candidates), capture_output=True, timeout=60)
    owners = {}
    for line in out.stdout.decode().splitlines():
        package, _, where = line.partition(": ")
        if where in candidates:
            owners.setdefault(candidates[where], package.split(":")[0].strip())
    return owners


def check_install(build, dissector, tmp):
    prefix = os.path.join(tmp, "prefix")
    run(["cmake", "--install", build, "--prefix", prefix])
    check_tree(prefix, dissector, "cmake --install")
    # Nothing else is installed outside bin/ and share/ but the dissector's
    # copy where Wireshark loads Lua plugins (its own test checks where).
    check("cmake --install: only bin/ and share/ under the prefix: %r" % sorted(os.listdir(prefix)),
          sorted(os.listdir(prefix)) == ["bin", "lib", "share"])
    in_lib = [os.path.relpath(os.path.join(d, f), prefix)
              for d, _, files in os.walk(os.path.join(prefix, "lib")) for f in files]
    check("cmake --install: only the dissector in lib/: %r" % in_lib,
          len(in_lib) == 1 and in_lib[0].endswith("/wireshark/plugins/drel.lua"))


def check_deb(build, dissector, tmp, version):
    out = os.path.join(tmp, "out")
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
        cwd=tmp)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if not check("cpack made one .deb: %r" % debs, len(debs) == 1):
        return
    deb = debs[0]
    arch = run(["dpkg", "--print-architecture"]).strip()
    check("file name %s" % os.path.basename(deb),
          os.path.basename(deb) == "drel_%s_%s.deb" % (version, arch))

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends",
                 "Section", "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).strip()
    check("Package: %r" % fields["Package"], fields["Package"] == "drel")
    check("Version: %r" % fields["Version"], fields["Version"] == version)
    check("Architecture: %r" % fields["Architecture"], fields["Architecture"] == arch)
    check("Maintainer: %r" % fields["Maintainer"],
          re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", fields["Maintainer"]) is not None)
    check("Section: %r" % fields["Section"], fields["Section"] == "net")
    depends = [d.split("(")[0].strip() for d in fields["Depends"].split(",")]
    check("Depends %r names libc6" % fields["Depends"], "libc6" in depends)
    check("Description: %r" % fields["Description"][:80],
          fields["Description"].startswith("test receivers and tools for the drel")
          and "\n" in fields["Description"])

    listing = run(["dpkg-deb", "-c", deb])
    entries = {}
    for line in listing.splitlines():
        parts = line.split(None, 5)
        entries[parts[5].split(" -> ")[0]] = (parts[0], parts[1])
    for r in RECEIVERS:
        for path in ("./usr/bin/%s" % r, "./usr/share/man/man1/%s.1.gz" % r):
            check("dpkg-deb -c lists %s" % path, path in entries)
    check("dpkg-deb -c lists ./usr/share/drel/drel.lua", "./usr/share/drel/drel.lua" in entries)
    for path, (mode, owner) in entries.items():
        check("%s is owned by root/root, not %s" % (path, owner), owner == "root/root")
        check("%s lies under ./usr/" % path, path in ("./", "./usr/") or path.startswith("./usr/"))
        if path.startswith("./usr/bin/") and not path.endswith("/"):
            check("%s mode %s" % (path, mode), mode == "-rwxr-xr-x")

    root = os.path.join(tmp, "root")
    run(["dpkg-deb", "-x", deb, root])
    programs = check_tree(os.path.join(root, "usr"), dissector, "dpkg-deb -x")
    # Every shared library a program loads comes from a package it depends on.
    libs = {}
    for prog in programs:
        for lib in shared_libraries(os.path.join(root, "usr", "bin", prog)):
            libs.setdefault(lib, []).append(prog)
    owners = owning_packages(list(libs))
    for lib, progs in sorted(libs.items()):
        check("%s load %s of package %s, which Depends %r does not name"
              % (progs, lib, owners.get(lib), fields["Depends"]), owners.get(lib) in depends)
    # The listing and the extracted tree agree on the programs.
    listed = sorted(p[len("./usr/bin/"):] for p in entries
                    if p.startswith("./usr/bin/") and p != "./usr/bin/")
    check("programs listed %r = extracted %r" % (listed, programs), listed == programs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dissector", required=True)
    ap.add_argument("--version", required=True)
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--install", action="store_true")
    mode.add_argument("--deb", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.dissector = os.path.abspath(args.dissector)

    with tempfile.TemporaryDirectory(prefix="drel-pkg-") as tmp:
        if args.install:
            check_install(args.build, args.dissector, tmp)
        else:
            check_deb(args.build, args.dissector, tmp, args.version)

    name = "install layout" if args.install else "debian package"
    if failures:
        for f in failures:
            print("FAIL " + f, file=sys.stderr)
        print("%s: %d check(s) failed" % (name, len(failures)), file=sys.stderr)
        sys.exit(1)
    print("%s: all checks passed" % name)


if __name__ == "__main__":
    main()
