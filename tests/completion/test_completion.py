# SPDX-License-Identifier: MIT
"""Bash completion of the drel tools.

1. The script sourced in a plain bash (no bash-completion), its function
   called as bash calls it, with the words split as bash splits them: for
   each tool, "-" offers exactly the options its -h lists (read here by a
   reader of our own), each option's prefix offers exactly the options that
   start with it, and file names come where a file is expected and nowhere
   else.
2. The installed tree: `cmake --install` puts the script under each
   command's name in share/bash-completion/completions/, and an interactive
   bash with bash-completion, typing on a terminal, loads it from there and
   completes an option and a file name.

usage: test_completion.py SCRIPT BUILD_DIR NAME=PROGRAM...
"""

import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

COMMANDS = ["drel-send", "drel-trace", "drel-relay", "drel-check", "drel-vtime"]
HERE = os.path.dirname(os.path.abspath(__file__))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
# The characters at which bash splits the words of a line for completion
# (its COMP_WORDBREAKS), beside blanks.
BREAKS = "\"'@><=;|&(:"


def help_options(program):
    """option -> name of its value ("" for none), from the program's -h:
    the lines that start with blanks and an option, every option named
    before the gap that leads to the description. A line "--P-..." adds
    the options of the family of the line before it (--data- of
    --data-loss) under the prefix --P-."""
    text = subprocess.run([program, "-h"], capture_output=True, timeout=20).stdout.decode()
    options = {}
    family = None
    for line in text.splitlines():
        m = re.match(r"\s+(--\w+-)\.\.\.(\s|$)", line)
        if m and family:
            for name, value in list(options.items()):
                if name.startswith(family):
                    options[m.group(1) + name[len(family):]] = value
            continue
        if not re.match(r"\s+--?\w", line):
            continue
        head = re.split(r"\s{2,}", line.strip())[0]  # "-h, --help", "--svg FILE", "-s SIZE"
        names, value = [], ""
        for part in head.split(", "):
            if not part.startswith("-"):
                continue  # the end of a description that follows one blank
            name, _, rest = part.partition(" ")
            name, _, attached = name.partition("=")
            names.append(name)
            value = (rest.split() or [attached])[0] or value
        for name in names:
            options[name] = value
        m = re.match(r"--[^-]+-", names[-1])
        family = m.group(0) if m else None
    return options


def split_line(line):
    """COMP_WORDS and COMP_CWORD for a line with the cursor at its end, and
    the word that readline completes, as bash makes them."""
    words = []
    for blank_word in line.split(" "):
        for piece in re.split("([%s]+)" % re.escape(BREAKS), blank_word):
            if piece:
                words.append(piece)
    if line.endswith(" ") or not words:
        words.append("")
    current = words[-1]
    return words, len(words) - 1, "" if all(c in BREAKS for c in current) else current


def completions(script, cwd, env, lines):
    """What the completion offers for each line, sorted: one bash for all."""
    program = ["source " + shlex_quote(script)]
    for i, line in enumerate(lines):
        words, cword, cur = split_line(line)
        program.append("COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=%d; COMPREPLY=()"
                       % (" ".join(shlex_quote(w) for w in words), cword, shlex_quote(line), len(line)))
        program.append("_drel_complete %s %s %s" % (shlex_quote(words[0]), shlex_quote(cur),
                                                   shlex_quote(words[cword - 1] if cword else "")))
        program.append("printf '%%s\\n' '@@%d' \"${COMPREPLY[@]}\"" % i)
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(program)], cwd=cwd, env=env,
                         capture_output=True, timeout=120)
    assert out.returncode == 0 and out.stderr == b"", (out.returncode, out.stderr.decode())
    got = {}
    current = None
    for item in out.stdout.decode().split("\n")[:-1]:
        if re.fullmatch(r"@@\d+", item):
            current = lines[int(item[2:])]
            got[current] = []
        else:
            got[current].append(item)
    # Readline shows each match once; a command found in two folders of
    # PATH (/bin and /usr/bin) is offered twice by compgen.
    return {line: sorted(set(v)) for line, v in got.items()}


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def check_tool(script, name, program, work, env):
    options = help_options(program)
    assert len(options) >= 3 and "-h" in options, (name, options)
    files = sorted(os.listdir(work))
    queries = {f"{name} -": sorted(options)}
    # Every option's prefix, one character short.
    for opt in options:
        if len(opt) > 2:
            queries[f"{name} {opt[:-1]}"] = sorted(o for o in options if o.startswith(opt[:-1]))
    # Values: file names for a FILE, folders for a DIR, nothing for any
    # other value.
    def values(value, prefix):
        if re.fullmatch(r"\w*FILE", value):
            return [f for f in files if f.startswith(prefix)]
        if re.fullmatch(r"\w*DIR", value):
            return [f for f in files if f.startswith(prefix) and os.path.isdir(os.path.join(work, f))]
        return []

    for opt, value in options.items():
        if not value:
            continue
        queries[f"{name} {opt} a"] = values(value, "a")
        if opt.startswith("--"):
            queries[f"{name} {opt}=a"] = values(value, "a")
            queries[f"{name} {opt}="] = values(value, "")
    got = completions(script, work, env, list(queries))
    for line, want in queries.items():
        assert got[line] == want, f"{line!r}: completion offers {got[line]}, -h says {want}"
    return options


def main():
    script, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    programs = dict(arg.split("=", 1) for arg in sys.argv[3:])
    work = tempfile.mkdtemp(prefix="drel-completion-")
    try:
        for f in ("a.trace", "ab.svg", "other.txt"):
            open(os.path.join(work, f), "w").close()
        os.mkdir(os.path.join(work, "adir"))
        dirs = [os.path.dirname(p) for p in programs.values()] + [HERE]
        env = dict(os.environ, LC_ALL="C", PATH=os.pathsep.join(dirs + [os.environ["PATH"]]))
        seen = {name: check_tool(script, name, path, work, env) for name, path in programs.items()}
        # Every form of option line, and the lines that name none.
        formats = check_tool(script, "help-formats", os.path.join(HERE, "help-formats"), work, env)
        assert formats == {"-j": "N", "--jobs": "N", "-q": "", "--quiet": "", "--out": "FILE", "--keep": "DIR",
                           "--x-rate": "BYTES", "--x-queue-max": "N", "--x-longer-name": "BYTES_PER_S",
                           "--y-rate": "BYTES", "--y-queue-max": "N", "--y-longer-name": "BYTES_PER_S",
                           "-h": ""}, formats

        # Options and files by the tools' own command lines; what the
        # operands are comes from their usage lines.
        queries = {
            "drel-trace a": ["a.trace", "ab.svg", "adir"],          # the trace
            "drel-trace --json a": ["a.trace", "ab.svg", "adir"],
            "drel-trace --title a": [],
            "drel-trace x.trace a": [],                             # one trace only
            "drel-trace --sv": ["--svg"],
            "drel-send a": [],                                      # receiver_address
            "drel-send 127.0.0.1 9000 9001 a": ["a.trace", "ab.svg", "adir"],  # file
            "drel-send -s 100 127.0.0.1 9000 9001 a": ["a.trace", "ab.svg", "adir"],
            "drel-send -s a": [],
            "drel-relay 9001 9002 127.0.0.1 a": [],                 # no file anywhere
            "drel-relay --data-lo": ["--data-loss"],
            "drel-relay --ack-lo": ["--ack-loss"],
            "drel-check -- drel-se": ["drel-send"],                 # the sender's command
            "drel-check --clock virtual --watch": ["--watchdog"],
            "drel-vtime --keep-in": ["--keep-inputs"],
            "drel-vtime -o adir -- drel-se": ["drel-send"],         # a program's command
        }
        if "--window" in seen.get("drel-send", {}):
            queries["drel-send --win"] = ["--window"]
        got = completions(script, work, env, list(queries))
        for line, want in queries.items():
            name = line.split()[0]
            if name not in programs and name != "drel-check":
                continue
            assert got[line] == want, f"{line!r}: completion offers {got[line]}, wanted {want}"

        check_installed(script, build, programs, work)
    finally:
        if not os.environ.get("DREL_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    print(f"completion of {', '.join(sorted(programs))}: options as in -h, file names where files go; "
          "installed and loaded by bash-completion")


def check_installed(script, build, programs, work):
    prefix = os.path.join(work, "prefix")
    out = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, timeout=200)
    assert out.returncode == 0, out.stderr.decode()
    folder = os.path.join(prefix, "share", "bash-completion", "completions")
    with open(script, "rb") as f:
        text = f.read()
    for cmd in COMMANDS:
        with open(os.path.join(folder, cmd), "rb") as f:
            assert f.read() == text, f"{folder}/{cmd} is not the script"

    # A terminal, an interactive bash with bash-completion, the installed
    # tree found as bash-completion finds /usr/share's.
    assert os.path.exists(BASH_COMPLETION), "bash-completion is not installed (tests/packages lists it)"
    env = {"PATH": os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"], "HOME": work,
           "TERM": "dumb", "INPUTRC": "/dev/null", "XDG_DATA_DIRS": os.path.join(prefix, "share"),
           "PS1": "$ ", "LC_ALL": "C"}
    master, slave = pty.openpty()
    bash = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave, stderr=slave,
                            cwd=work, env=env, start_new_session=True)
    os.close(slave)
    try:
        send(master, "bind 'set enable-bracketed-paste off'; source %s\n" % BASH_COMPLETION)
        typed = {"drel-trace --sv\t": "drel-trace --svg ",
                 "drel-trace --svg ab\t": "drel-trace --svg ab.svg ",
                 "drel-trace --svg=ot\t": "drel-trace --svg=other.txt "}
        for i, (keys, want) in enumerate(typed.items()):
            # Complete, then echo the line as it stands: Ctrl-A, "echo",
            # Ctrl-E. Readline takes the keys in order, the completion first.
            send(master, keys + "\x01echo '<%d>'\x05'</%d>'\n" % (i, i))
            line = read_until(master, re.compile(r"^<%d>(.*)</%d>\r?$" % (i, i), re.M))
            assert line == want, f"typed {keys!r} on a terminal: the line became {line!r}, wanted {want!r}"
        send(master, "exit\n")
    finally:
        if bash.poll() is None:
            bash.kill()
        bash.wait(timeout=10)
        os.close(master)


def send(fd, text):
    os.write(fd, text.encode())


def read_until(fd, pattern, seconds=30):
    seen = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
            m = pattern.search(seen.decode(errors="replace"))
            if m:
                return m.group(1)
    raise AssertionError(f"no {pattern.pattern!r} on the terminal within {seconds} s; it showed {seen[-600:]!r}")


if __name__ == "__main__":
    main()
