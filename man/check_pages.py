# SPDX-License-Identifier: MIT
"""Checks one manual page: it renders with `man --warnings -l` without a
single warning, it has the sections a reader looks for, and what it says of
its program's command line is what the program really does."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

COMMON = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]
RECEIVER = COMMON + ["ARGUMENTS", "PROTOCOL", "TRACE", "FILES"]
TOOL = COMMON + ["OPTIONS"]

failures = []


def check(what, cond):
    if not cond:
        failures.append(what)


def flat(text):
    """Rendered text as one line: no hyphenation breaks, single blanks."""
    text = re.sub("[\u2010-]\n\\s*", "", text)
    return " ".join(text.split())


def render(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    out = subprocess.run(["man", "--warnings", "-l", page], env=env,
                         capture_output=True, timeout=20)
    check("man exit status %d" % out.returncode, out.returncode == 0)
    check("man --warnings wrote to stderr: %r" % out.stderr.decode(errors="replace"),
          out.stderr == b"")
    return out.stdout.decode("utf-8")


def sections(text):
    return [l for l in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", l)]


def section(text, name):
    m = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+$|\Z)" % re.escape(name), text, re.S | re.M)
    return m.group(1) if m else ""


def check_receiver(page_name, text, program):
    """The program with no argument: exit 1 and the usage line the page shows."""
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([program], cwd=tmp, capture_output=True, timeout=10)
        left = os.listdir(tmp)
    check("%s with no argument: exit %d, want 1" % (program, out.returncode), out.returncode == 1)
    check("%s with no argument left %r" % (program, left), left == [])
    usage = out.stderr.decode("iso-8859-1").strip()
    check("usage line %r starts with 'uso: %s '" % (usage, page_name),
          usage.startswith("uso: %s " % page_name))
    body = flat(text)
    check("the page shows the usage line %r" % usage, usage in body)
    synopsis = flat(section(text, "SYNOPSIS"))
    check("SYNOPSIS %r is the usage line %r" % (synopsis, usage), "uso: " + synopsis == usage)
    check("FILES names outputFile", "outputFile" in section(text, "FILES"))
    for status in ("0", "1"):
        check("EXIT STATUS lists %s" % status,
              re.search(r"^\s+%s\s" % status, section(text, "EXIT STATUS"), re.M) is not None)


def page_options(source):
    """The options of the OPTIONS section, as the roff source lists them."""
    opts = []
    in_options = False
    lines = source.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_options = line.strip() == ".SH OPTIONS"
        elif in_options and line == ".TP" and i + 1 < len(lines):
            m = re.match(r"\.BI? (\S+)", lines[i + 1])
            if m:
                opts.append(m.group(1).replace("\\-", "-"))
    return opts


def check_tool(source, text, tool):
    out = subprocess.run([tool, "-h"], capture_output=True, timeout=10,
                         stdin=subprocess.DEVNULL)
    check("`-h`: exit %d, %d bytes on standard error, want 0 and the help on standard output"
          % (out.returncode, len(out.stderr)),
          out.returncode == 0 and out.stdout and not out.stderr)
    help_text = (out.stdout + out.stderr).decode(errors="replace")
    lines = help_text.splitlines()
    usage = lines[0] if lines else ""
    # A second form of the command goes on the lines below, indented under
    # the first ("       drel-check --summarize ..."); the SYNOPSIS gives each.
    name = os.path.basename(tool)
    for line in lines[1:]:
        if not line.startswith(" " * len("usage: ") + name + " "):
            break
        usage += " " + line.strip()
    if usage.startswith("usage: "):
        synopsis = flat(section(text, "SYNOPSIS"))
        check("SYNOPSIS %r is the usage line %r" % (synopsis, usage), "usage: " + synopsis == usage)
    opts = page_options(source)
    check("the page lists options", opts != [])
    if "--version" in opts:
        # The page's header names the version: .TH NAME 1 DATE "drel VERSION" ...
        m = re.search(r'^\.TH \S+ 1 \S+ "drel ([^"]+)"', source, re.M)
        want = "%s (drel) %s\n" % (os.path.basename(tool), m.group(1) if m else "?")
        out = subprocess.run([tool, "--version"], capture_output=True, timeout=10,
                             stdin=subprocess.DEVNULL)
        check("`--version`: exit %d, printed %r, want %r" % (out.returncode, out.stdout, want),
              out.returncode == 0 and out.stdout.decode(errors="replace") == want)
    for opt in opts:
        check("option %s of the page is not in `%s -h`" % (opt, os.path.basename(tool)),
              re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(opt), help_text) is not None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", required=True)
    ap.add_argument("--program", help="a receiver, run with a wrong argument count")
    ap.add_argument("--tool", help="a tool, whose -h must know the page's options")
    args = ap.parse_args()
    args.program = args.program and os.path.abspath(args.program)
    args.tool = args.tool and os.path.abspath(args.tool)

    name = os.path.basename(args.page).rsplit(".", 1)[0]
    with open(args.page, encoding="ascii") as f:
        source = f.read()
    check("the page source is configured (no @...@ left)", "@" not in source.split("\n")[0])
    text = render(args.page)
    heads = sections(text)
    for want in (RECEIVER if args.program else COMMON):
        check("section %s" % want, want in heads)
    check("NAME begins with %s" % name, flat(section(text, "NAME")).startswith(name + " - "))
    if args.program:
        check_receiver(name, text, args.program)
    if args.tool:
        for want in TOOL:
            check("section %s" % want, want in heads)
        check_tool(source, text, args.tool)

    if failures:
        for f in failures:
            print("FAIL %s: %s" % (name, f), file=sys.stderr)
        sys.exit(1)
    print("%s: page renders cleanly and matches its program" % name)


if __name__ == "__main__":
    main()
