# SPDX-License-Identifier: MIT
"""Where the installed files land, from `cmake --install` or from the Debian
packages that `cpack -G DEB` builds, and whether the programs run from there.

--install: installs the build under a scratch prefix.
--deb:     reads the control fields and contents of the packages built from
           the build (pkgtest.py) with dpkg-deb, and extracts them into a
           scratch root.
Either way the tree must hold the three receivers and every installed
program in bin/ with its manual page in share/man/man1/, the dissector in
share/drel/, and the library: include/drel/drel.h and, in lib/<multiarch>/,
libdrel.a, libdrel.so.N with its links, the CMake package and drel.pc. `man`
must find each page there, and each receiver run from there must print its
usage line and exit 1 on a wrong argument count. The packages split it in
three: drel (programs, pages, dissector), libdrelN (the shared library) and
libdrel-dev (the rest of the library); each carries its copyright file and
changelog, and depends on what it really loads.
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

import pkgtest

# The package lists are read as tests/setup reads them.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "setup"))
import packages  # noqa: E402
from pkgtest import check, run

RECEIVERS = {
    "quelmo": b"uso: quelmo dir_ip_emisor puerto_emisor puerto_quelmo\n",
    "brisko": b"uso: brisko dir_ip puerto_envio puerto_recepcion\n",
    "olvek": b"uso: olvek dir_ip puerto_envio puerto_recepcion porcentaje_p\xe9rdidas\n",
}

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
    """Where the loader finds each library the program names itself (NEEDED);
    what those need in turn is their own packages' business."""
    names = set(pkgtest.needed(program))
    out = run(["ldd", program])
    return [path for name, path in re.findall(r"^\s*(\S+) => (/\S+) \(0x", out, re.M)
            if name in names]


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


def library_files(library):
    """The library's files below the prefix; the links by what they point to."""
    lib = "lib/" + pkgtest.multiarch()
    files = {"include/drel/drel.h": None, lib + "/libdrel.a": None,
             lib + "/libdrel.so": library.soname, lib + "/" + library.soname: library.real,
             lib + "/" + library.real: None, lib + "/pkgconfig/drel.pc": None}
    for name in ("drel-config.cmake", "drel-config-version.cmake", "drel-targets.cmake"):
        files[lib + "/cmake/drel/" + name] = None
    return files


def is_library_file(path, library):
    """path, below the prefix, is the library's; the CMake package's file for
    the build's configuration (drel-targets-relwithdebinfo.cmake) included."""
    return path in library_files(library) or "/cmake/drel/drel-targets-" in path


def check_library_tree(root, prefix, library, label):
    """root/prefix holds the library as a program's author finds it there."""
    top = os.path.join(root, prefix.lstrip("/"))
    version = library.version
    for path, target in library_files(library).items():
        full = os.path.join(top, path)
        if target:
            check("%s: %s -> %s" % (label, path, target),
                  os.path.islink(full) and os.readlink(full) == target)
        else:
            check("%s: %s" % (label, path), os.path.isfile(full) and not os.path.islink(full))
    configs = glob.glob(os.path.join(top, "lib", pkgtest.multiarch(), "cmake", "drel", "drel-targets-*.cmake"))
    check("%s: the targets of one configuration: %r" % (label, configs), len(configs) == 1)
    pc = os.path.join(top, "lib", pkgtest.multiarch(), "pkgconfig", "drel.pc")
    if os.path.isfile(pc):
        with open(pc) as f:
            text = f.read()
        check("%s: drel.pc: prefix=%s, version %s" % (label, prefix, version),
              re.search(r"^prefix=%s$" % re.escape(prefix), text, re.M)
              and re.search(r"^Version: %s$" % re.escape(version), text, re.M))


def check_install(build, dissector, tmp, library):
    prefix = os.path.join(tmp, "prefix")
    pkgtest.install(build, prefix)
    check_tree(prefix, dissector, "cmake --install")
    check_library_tree("/", prefix, library, "cmake --install")
    top = sorted(os.listdir(prefix))
    check("cmake --install: only bin/, include/, lib/ and share/ under the prefix: %r" % top,
          top == ["bin", "include", "lib", "share"])
    # Nothing else in lib/ but the library, drel-check's preloaded library
    # for virtual time in its private folder, and the dissector's copy where
    # Wireshark loads Lua plugins (its own test checks where).
    in_lib = [os.path.relpath(os.path.join(d, f), prefix)
              for d, _, files in os.walk(os.path.join(prefix, "lib")) for f in files]
    vtime = "lib/%s/drel/libdrel-vtime.so" % pkgtest.multiarch()
    stray = [p for p in in_lib if not is_library_file(p, library) and p != vtime
             and not p.endswith("/wireshark/plugins/drel.lua")]
    check("cmake --install: nothing else in lib/: %r" % stray, stray == [])
    # The packages' own files stay in the packages.
    check("cmake --install: no share/doc/", not os.path.exists(os.path.join(prefix, "share", "doc")))


def package_kinds(library):
    """What tells the three packages apart in their control fields: the
    section and the summary of each, by its name."""
    return {"drel": ("net", "test receivers and tools for the drel reliable transport over UDP"),
            library.package: ("libs", "drel packet layer, shared library"),
            "libdrel-dev": ("libdevel", "drel packet layer, development files")}


def control_member(deb, name, tmp):
    """A file of the package's control archive, or None."""
    where = os.path.join(tmp, "control-" + os.path.basename(deb))
    if not os.path.isdir(where):
        run(["dpkg-deb", "-e", deb, where])
    path = os.path.join(where, name)
    if not os.path.isfile(path):
        return None
    with open(path) as f:
        return f.read()


def listing(deb):
    """path -> (mode, owner) of every entry of the package."""
    entries = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split(None, 5)
        entries[parts[5].split(" -> ")[0]] = (parts[0], parts[1])
    return entries


def check_deb(debs_dir, dissector, tmp, library, license_path):
    debs = pkgtest.debs_in(debs_dir)
    if not check("cpack made %r, want %r" % (sorted(debs), sorted(library.packages)),
                 sorted(debs) == sorted(library.packages)):
        return
    version, shared = library.version, library.package
    kinds = package_kinds(library)
    arch = run(["dpkg", "--print-architecture"]).strip()
    full = version + "-1"
    with open(license_path) as f:
        holder = re.search(r"^Copyright \(c\) (.+)$", f.read(), re.M).group(1)

    fields, entries = {}, {}
    for name, deb in debs.items():
        check("file name %s" % os.path.basename(deb),
              os.path.basename(deb) == "%s_%s_%s.deb" % (name, full, arch))
        f = fields[name] = {}
        for field in ("Version", "Architecture", "Maintainer", "Depends", "Section", "Description"):
            f[field] = run(["dpkg-deb", "-f", deb, field]).strip()
        check("%s: Version %r" % (name, f["Version"]), f["Version"] == full)
        check("%s: Architecture %r" % (name, f["Architecture"]), f["Architecture"] == arch)
        check("%s: Maintainer %r" % (name, f["Maintainer"]),
              f["Maintainer"] == "drel maintainers <maintainers@drel.invalid>")
        section, summary = kinds[name]
        check("%s: Section %r" % (name, f["Section"]), f["Section"] == section)
        check("%s: Description %r" % (name, f["Description"][:80]),
              f["Description"].startswith(summary + "\n"))
        # No maintainer script calls ldconfig: the library's package has the trigger.
        for script in ("preinst", "postinst", "prerm", "postrm"):
            check("%s: no %s" % (name, script), control_member(deb, script, tmp) is None)

        e = entries[name] = listing(deb)
        for path, (mode, owner) in e.items():
            check("%s: %s is owned by root/root, not %s" % (name, path, owner), owner == "root/root")
            check("%s: %s lies under ./usr/" % (name, path),
                  path in ("./", "./usr/") or path.startswith("./usr/"))
            if path.startswith("./usr/bin/") and not path.endswith("/"):
                check("%s: %s mode %s" % (name, path, mode), mode == "-rwxr-xr-x")
        for path in ("./usr/share/doc/%s/copyright" % name,
                     "./usr/share/doc/%s/changelog.Debian.gz" % name):
            check("%s: lists %s" % (name, path), path in e)

    depends = {n: [d.split("(")[0].strip() for d in f["Depends"].split(",")]
               for n, f in fields.items()}
    check("drel Depends %r names libc6" % fields["drel"]["Depends"], "libc6" in depends["drel"])
    for name in packages.read_list(os.path.join(HERE, "../../packaging/packages/run")):
        check("drel Depends %r names %s, from packaging/packages/run" % (fields["drel"]["Depends"], name),
              name in depends["drel"])
    check("libdrel-dev Depends %r" % fields["libdrel-dev"]["Depends"],
          fields["libdrel-dev"]["Depends"] == "%s (= %s)" % (shared, full))
    shlibs = control_member(debs[shared], "shlibs", tmp)
    check("%s: shlibs %r" % (shared, shlibs),
          shlibs == "libdrel %s %s (>= %s)\n" % (library.soversion, shared, version))
    triggers = control_member(debs[shared], "triggers", tmp) or ""
    check("%s: triggers %r" % (shared, triggers),
          [l for l in triggers.splitlines() if not l.startswith("#")] == ["activate-noawait ldconfig"])

    # Which package holds what: the programs in drel, the library split in two.
    libdir = "lib/%s/" % pkgtest.multiarch()
    for r in RECEIVERS:
        for path in ("./usr/bin/%s" % r, "./usr/share/man/man1/%s.1.gz" % r):
            check("drel lists %s" % path, path in entries["drel"])
    check("drel lists ./usr/share/drel/drel.lua", "./usr/share/drel/drel.lua" in entries["drel"])
    def owner(path):  # of a path below ./usr/
        if not is_library_file(path, library):
            return "drel"
        return shared if path.startswith(libdir + "libdrel.so.") else "libdrel-dev"

    for path in library_files(library):
        check("%s lists ./usr/%s" % (owner(path), path), "./usr/" + path in entries[owner(path)])
    for name, e in entries.items():
        stray = [p for p in e if not p.endswith("/") and "/share/doc/" not in p
                 and owner(p[len("./usr/"):]) != name]
        check("%s holds no file of another package: %r" % (name, stray), stray == [])

    root = os.path.join(tmp, "root")
    for deb in debs.values():
        run(["dpkg-deb", "-x", deb, root])
    for name in debs:
        doc = os.path.join(root, "usr", "share", "doc", name)
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            first = f.readline()
        check("%s: changelog %r" % (name, first),
              first == "drel (%s) unstable; urgency=medium\n" % full)
        with open(os.path.join(doc, "copyright")) as f:
            text = f.read()
        check("%s: copyright in the machine-readable format, for %s" % (name, holder),
              text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
              and "\nCopyright: %s\n" % holder in text and "\nLicense: Expat\n" in text)
    programs = check_tree(os.path.join(root, "usr"), dissector, "dpkg-deb -x")
    check_library_tree(root, "/usr", library, "dpkg-deb -x")

    # Every shared library a program, or libdrel, loads comes from a package
    # its package depends on.
    loaders = [(os.path.join(root, "usr", "bin", p), "drel") for p in programs]
    loaders.append((os.path.join(root, "usr", libdir, library.real), shared))
    libs = {}
    for path, name in loaders:
        for loaded in shared_libraries(path):
            libs.setdefault((loaded, name), []).append(os.path.basename(path))
    owners = owning_packages(sorted({l for l, _ in libs}))
    for (loaded, name), users in sorted(libs.items()):
        check("%s load %s of package %s, which %s's Depends %r does not name"
              % (users, loaded, owners.get(loaded), name, fields[name]["Depends"]),
              owners.get(loaded) in depends[name])
    # The listing and the extracted tree agree on the programs.
    listed = sorted(p[len("./usr/bin/"):] for p in entries["drel"]
                    if p.startswith("./usr/bin/") and p != "./usr/bin/")
    check("programs listed %r = extracted %r" % (listed, programs), listed == programs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--debs", required=True, help="where the packages of the build are")
    ap.add_argument("--dissector", required=True)
    pkgtest.library_args(ap)
    ap.add_argument("--license", required=True)
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--install", action="store_true")
    mode.add_argument("--deb", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.dissector = os.path.abspath(args.dissector)

    with tempfile.TemporaryDirectory(prefix="drel-pkg-") as tmp:
        if args.install:
            check_install(args.build, args.dissector, tmp, pkgtest.library(args))
        else:
            check_deb(args.debs, args.dissector, tmp, pkgtest.library(args), args.license)
    pkgtest.finish("install layout" if args.install else "debian packages")


if __name__ == "__main__":
    main()
