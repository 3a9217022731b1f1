# SPDX-License-Identifier: MIT
"""Every name the installed library gives a program begins with drel_ or
DREL_, so that the program keeps every other name for itself.

From `cmake --install` of the build, or from the Debian packages unpacked:
  - libdrel.so.N exports only drel_ symbols (nm -D --defined-only), and
    libdrel.a defines only drel_ globals (nm -g --defined-only): the static
    library's names go into the program itself;
  - include/drel/drel.h, preprocessed as C11 and as C++20, declares only
    drel_ and DREL_ names: macros, functions, variables, typedefs, struct and
    enum tags, enumerators. The scan reads the header's own lines of the
    preprocessor's output, where a macro has become what it stands for; a
    declaration it cannot read fails the test, so that nothing passes unread.
Both checks first show, on a small library and header of unprefixed names
of every kind, that they find each of those names and nothing else.
"""

import argparse
import os
import re
import tempfile

import pkgtest
from pkgtest import check, run

PREFIXES = ("drel_", "DREL_")

# Words of C and C++ that a declaration holds beside the name it declares.
KEYWORDS = set("""
    auto bool char class const constexpr double enum extern float inline int long noreturn
    register restrict short signed static struct typedef union unsigned void volatile
    _Atomic _Bool _Noreturn __extension__ __inline __inline__ __restrict
    __restrict__ __signed__ __const __volatile__
""".split())
TAGS = ("struct", "union", "enum")
# Words whose brackets, which follow them, hold no name the header declares.
SKIPPED = ("__attribute__", "__asm__", "__asm", "_Static_assert", "static_assert",
           "alignas", "_Alignas")

TOKEN = re.compile(r'\s+|(?P<tok>"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|[A-Za-z_]\w*'
                   r'|\d[\w.]*|\[\[|\]\]|::|->|.)', re.S)


def exported(path, archive):
    """The names a library defines for the programs that use it. Those that
    begin with two underscores are the compiler's and its sanitizers' (a
    sanitized build has some), which no program may define."""
    cmd = ["nm", "--defined-only"] + (["-g"] if archive else ["-D"]) + [path]
    names = set()
    for line in run(cmd).splitlines():
        parts = line.split()
        # "address type name"; an archive also names its members ("x.o:").
        if len(parts) == 3 and not parts[2].startswith("__"):
            names.add(parts[2])
    return names


def header_lines(header, lang, cc, cxx):
    """The header's own part of the preprocessor's output: its macros as
    defined (#define lines) and its declarations with every macro expanded."""
    compiler, std = (cc, "-std=c11") if lang == "c" else (cxx, "-std=c++20")
    out = run([compiler, std, "-x", lang, "-E", "-dD", header])
    own, here = [], False
    for line in out.splitlines():
        m = re.match(r'# \d+ "([^"]*)"', line)
        if m:
            here = os.path.realpath(m.group(1)) == os.path.realpath(header)
        elif here:
            own.append(line)
    return own


def tokens(text):
    return [m.group("tok") for m in TOKEN.finditer(text) if m.group("tok")]


def balanced(toks, i):
    """The index after the bracket group that opens at toks[i]."""
    pairs = {"(": ")", "[": "]", "{": "}", "[[": "]]"}
    close, depth = pairs[toks[i]], 0
    for j in range(i, len(toks)):
        if toks[j] == toks[i]:
            depth += 1
        elif toks[j] == close:
            depth -= 1
            if depth == 0:
                return j + 1
    raise ValueError("unbalanced %s" % toks[i])


def enumerators(body):
    """The names an enum's braces declare: each first word of an item."""
    names, depth, first = [], 0, True
    for t in body[1:-1]:
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif depth == 0 and t == ",":
            first = True
        elif first and depth == 0:
            names.append(t)
            first = False
    return names


def is_word(t):
    return re.match(r"[A-Za-z_]\w*$", t) is not None and t not in KEYWORDS


def declarator(seg):
    """The name one declarator declares, and whether it is a function's: the
    last word before its parameters, its array size or its initialiser, or
    the word after the star of (*name)."""
    name = None
    for k, t in enumerate(seg):
        if t == "(" and k + 1 < len(seg) and seg[k + 1] == "*":
            return next((w for w in seg[k + 2:balanced(seg, k)] if is_word(w)), None), False
        if t in ("(", "[", "="):
            return name, t == "("
        if is_word(t):
            name = t
    return name, False


def declared(lines):
    """Every name the header declares at file scope, with what it is; and the
    declarations that could not be read."""
    names, unread = [], []
    code = []
    for line in lines:
        m = re.match(r"\s*#\s*define\s+([A-Za-z_]\w*)", line)
        if m:
            names.append((m.group(1), "macro"))
        elif not line.lstrip().startswith("#"):
            code.append(line)
    toks = tokens("\n".join(code))
    decl = []  # the declaration so far: words, and bracket groups as lists

    def as_text():
        return " ".join(w if isinstance(w, str) else " ".join(w) for w in decl)

    def end_declaration():
        read = read_declaration(decl)
        if read is None:
            unread.append(as_text())
        else:
            names.extend(read)
        decl.clear()

    i = 0
    while i < len(toks):
        t = toks[i]
        if t in SKIPPED or t == "[[":
            # An attribute or a static assertion: its brackets hold no name.
            j = i if t == "[[" else i + 1
            i = balanced(toks, j) if j < len(toks) and toks[j] in ("(", "[[") else j
            if t in ("_Static_assert", "static_assert") and i < len(toks) and toks[i] == ";":
                i += 1
        elif t == "extern" and i + 2 < len(toks) and toks[i + 1].startswith('"') and toks[i + 2] == "{":
            i += 3  # extern "C" {: what it holds is read as if at file scope
        elif t == "}" and not decl:
            i += 1  # the end of extern "C" {
        elif t in ("{", "("):
            end = balanced(toks, i)
            decl.append(toks[i:end])
            i = end
            if t == "{" and len(decl) >= 2 and isinstance(decl[-2], list) and decl[-2][0] == "(":
                end_declaration()  # a function's body ends its definition
        elif t == ";":
            end_declaration()
            i += 1
        else:
            decl.append(t)
            i += 1
    if decl:  # no ";" after it
        unread.append(as_text())
    return names, unread


def read_declaration(decl):
    """The names of one declaration, whose bracket groups are lists; None
    when it declares nothing that can be told."""
    names = []
    for k, w in enumerate(decl):
        if w in TAGS and k + 1 < len(decl) and isinstance(decl[k + 1], str) \
                and decl[k + 1] not in KEYWORDS:
            nxt = decl[k + 2] if k + 2 < len(decl) else None
            # A tag is declared where it is defined, or alone ("struct x;").
            if isinstance(nxt, list) and nxt[0] == "{" or nxt is None:
                names.append((decl[k + 1], w + " tag"))
        if isinstance(w, list) and w[0] == "{" and k > 0 and "enum" in decl[max(0, k - 2):k]:
            names.extend((e, "enumerator") for e in enumerators(w))
    # The declarators: what lies outside the tags' braces, split at commas.
    flat = []
    for w in decl:
        if isinstance(w, list):
            if w[0] != "{":
                flat.extend(w)
        else:
            flat.append(w)
    segments, seg, depth = [], [], 0
    for t in flat:
        depth += t in ("(", "[")
        depth -= t in (")", "]")
        if t == "," and depth == 0:
            segments.append(seg)
            seg = []
        else:
            seg.append(t)
    segments.append(seg)
    # "struct x" or "enum x" alone: a tag, and nothing else.
    if len(segments) == 1 and flat and flat[0] in TAGS and len([t for t in flat if is_word(t)]) <= 1:
        return names if names else None
    for k, seg in enumerate(segments):
        # In "struct x y", x names the tag and y is the declarator.
        words = seg if k else [t for j, t in enumerate(seg) if not (j and seg[j - 1] in TAGS)]
        name, function = declarator(words)
        if name is None:
            return None
        names.append((name, "typedef" if flat[0] == "typedef" else
                      "function" if function else "variable"))
    return names


def unprefixed_in_header(header, cc, cxx):
    """Names without the prefix that the header declares, as C and as C++,
    and what could not be read."""
    bad, unread = set(), set()
    for lang in ("c", "c++"):
        names, left = declared(header_lines(header, lang, cc, cxx))
        bad |= {"%s %s" % (kind, name) for name, kind in names if not name.startswith(PREFIXES)}
        unread |= {"%s: %s" % (lang, d) for d in left}
    return bad, unread


FIXTURE_HEADER = """\
#define bad_macro 1
#define DREL_GOOD_MACRO 2
enum bad_tag { bad_enumerator = 1, DREL_GOOD_ENUMERATOR = (2 + 3) };
typedef struct drel_good_tag { int member; } bad_typedef;
struct bad_forward;
extern int bad_variable, drel_good_variable;
int bad_function(int parameter);
void (*bad_pointer)(int);
static inline int bad_inline(void) { return 0; }
__attribute__((visibility("default"))) struct bad_struct { int m; } drel_good_instance;
#ifdef __cplusplus
extern "C" {
#endif
long drel_good_function(long parameter);
#ifdef __cplusplus
}
#endif
"""
FIXTURE_BAD = {"macro bad_macro", "enum tag bad_tag", "enumerator bad_enumerator",
               "typedef bad_typedef", "struct tag bad_forward", "variable bad_variable",
               "function bad_function", "variable bad_pointer", "function bad_inline",
               "struct tag bad_struct"}


def check_the_checks(tmp, cc, cxx):
    """Both checks, on names of every kind without the prefix."""
    header = os.path.join(tmp, "fixture.h")
    with open(header, "w") as f:
        f.write(FIXTURE_HEADER)
    bad, unread = unprefixed_in_header(header, cc, cxx)
    check("the header scan finds %r, want %r; unread %r" % (sorted(bad), sorted(FIXTURE_BAD), unread),
          bad == FIXTURE_BAD and not unread)
    source = os.path.join(tmp, "fixture.c")
    with open(source, "w") as f:
        f.write("int start;\nint drel_good(void) { return start; }\n"
                "static int hidden(void) { return 1; }\n"
                "__attribute__((visibility(\"hidden\"))) int drel_hidden(void) { return hidden(); }\n")
    shared = os.path.join(tmp, "libfixture.so")
    run([cc, "-shared", "-fPIC", source, "-o", shared])
    names = exported(shared, False)
    check("nm -D of a library exporting start and drel_good: %r" % sorted(names),
          names == {"start", "drel_good"})


def main():
    ap = argparse.ArgumentParser()
    pkgtest.add_tree_args(ap)
    pkgtest.library_args(ap)
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--cxx", default="c++")
    args = ap.parse_args()
    library = pkgtest.library(args)
    label = "cmake --install" if args.install else "the packages"

    with tempfile.TemporaryDirectory(prefix="drel-prefix-") as tmp:
        check_the_checks(tmp, args.cc, args.cxx)
        prefix, lib, _ = pkgtest.library_tree(args, tmp)
        for path, archive in ((os.path.join(lib, library.real), False),
                              (os.path.join(lib, "libdrel.a"), True)):
            names = exported(path, archive)
            bad = sorted(n for n in names if not n.startswith("drel_"))
            check("%s: %s defines %r without drel_" % (label, os.path.basename(path), bad),
                  names and not bad)
        header = os.path.join(prefix, "include", "drel", "drel.h")
        bad, unread = unprefixed_in_header(header, args.cc, args.cxx)
        check("%s: include/drel/drel.h declares %r without drel_ or DREL_" % (label, sorted(bad)),
              not bad)
        check("%s: include/drel/drel.h: declarations not read: %r" % (label, sorted(unread)),
              not unread)
    pkgtest.finish("prefixed names (%s)" % label)


if __name__ == "__main__":
    main()
