#!/usr/bin/env python3
"""Reads a document of the tree (docs/architecture.md by default) and fails when a file or
a code name it writes in backticks no longer exists in the code.

What is checked, span by span (inline code spans, a span may run over a line break; fenced
blocks are diagrams and are passed over):

  a path       text with a "/" and no space that ends in "/" (a folder) or whose last part
               has an extension: it must exist below the source root. "*" and a
               "<placeholder>" stand for any text and must match at least one file. A text
               that starts with "/" is the machine's or a URL's, not the tree's: passed over.
  a file name  text without a "/" that ends in a source extension (.h .cpp .py .md ...): a
               file of that name ("*" and "<placeholder>" as above) must exist somewhere in
               the tree, outside docs/.
  a name       text made of identifiers joined by "::" or "." (a trailing "()" is
               dropped). Each part that looks like code (it has an "_", a capital followed
               by a small letter, or a small letter or digit followed by a capital: Server,
               CamelCase, kConstant, snake_case) must appear as an identifier in the
               sources; a part in small letters or capitals alone ("malloc", "ovkctl",
               "API", "HELLO") may be a word, a command or a message type: not checked.
               For "A::B" the text "A::B" must appear in the sources, or B in a file that
               declares A with its body (class, struct, enum or namespace A { ... }). "*"
               and "<placeholder>" stand for any identifier text.
  anything else options ("--listen"), JSON ("{...}"), routes, log texts, expressions with
               spaces or brackets: passed over.

The sources are the tree's code and build files (C and C++, Python, shell, CMake,
JavaScript, Lua), outside docs/, this script (its text holds the names of its planted
cases) and build trees. Comments are left out: a name that survives only in a comment is
gone. String literals are kept, since exported and generated names are also written as
strings.

Each fault is printed as "<document>:<line>: `<span>`: <why>", the line being the one the
span starts on.

    check_doc_names.py [SOURCE_ROOT [DOCUMENT]]
    check_doc_names.py --self-test     (the check against a planted tree and document)
"""
import fnmatch
import os
import re
import sys

DEFAULT_DOCUMENT = "docs/architecture.md"

CODE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".py", ".sh", ".cmake", ".js", ".mjs",
                 ".lua")
CODE_NAMES = ("CMakeLists.txt",)
C_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".js", ".mjs")
# Extensions that make a bare word a file name of the tree.
FILE_SUFFIXES = CODE_SUFFIXES + (".md", ".txt", ".json", ".map", ".service", ".socket",
                                 ".conf", ".html", ".css")
SKIPPED_DIRS = {".git", "node_modules"}
# Below the root: the documents themselves, and this check, whose text holds the names of
# its planted cases.
SKIPPED_PATHS = {"docs", os.path.join("tests", "docs", "check_doc_names.py")}

FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.S)
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
PART = r"(?:[A-Za-z_*]|<\w+>)(?:[A-Za-z0-9_*]|<\w+>)*"
NAME = re.compile(r"~?%s(?:(?:::|\.)~?%s)*" % (PART, PART))
QUALIFIED = re.compile(r"\b([A-Za-z_]\w*)\s*::\s*~?(?=([A-Za-z_]\w*))")
# A declaration with its body: a forward declaration says nothing of the members.
DECLARES = re.compile(
    r"\b(?:class|struct|union|enum(?:\s+class)?|namespace)\s+([A-Za-z_]\w*)[^;{()]*\{")
PLACEHOLDER = re.compile(r"<\w+>")


def strip_c_comments(text):
    """The text with // and /* */ comments blanked (line breaks kept), strings intact."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (
                text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.compile(r'R"([^()\\ ]{0,16})\(').match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            j = text.find(")" + m.group(1) + '"', m.end())
            j = n if j < 0 else j + len(m.group(1)) + 2
            out.append(text[i:j])
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            # A quoted text up to its closing quote; a quote after a digit or letter is a
            # digit separator or part of a name, not the start of a character literal.
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_line_comments(text, marker):
    """The text without its lines that are only a comment starting with marker."""
    return "\n".join("" if line.lstrip().startswith(marker) else line
                     for line in text.split("\n"))


def without_comments(name, text):
    if name.endswith(C_SUFFIXES):
        return strip_c_comments(text)
    return strip_line_comments(text, "--" if name.endswith(".lua") else "#")


def code_files(root):
    for directory, subdirs, files in os.walk(root):
        rel = os.path.relpath(directory, root)
        subdirs[:] = sorted(
            d for d in subdirs
            if d not in SKIPPED_DIRS and os.path.normpath(os.path.join(rel, d)) not in SKIPPED_PATHS
            and not (rel == "." and d.startswith("build")))
        for name in sorted(files):
            path = os.path.normpath(os.path.join(rel, name))
            if path not in SKIPPED_PATHS:
                yield path


class Sources:
    """What the tree's code holds: its identifiers, its A::B pairs, its file names."""

    def __init__(self, root):
        self.identifiers = set()
        self.qualified = set()
        self.declared_in = {}  # name -> identifiers of the files that declare it
        self.file_names = set()
        for path in code_files(root):
            name = os.path.basename(path)
            self.file_names.add(name)
            if not (name.endswith(CODE_SUFFIXES) or name in CODE_NAMES):
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            text = without_comments(name, text)
            words = set(IDENTIFIER.findall(text))
            self.identifiers |= words
            self.qualified |= {(m.group(1), m.group(2)) for m in QUALIFIED.finditer(text)}
            for declared in set(DECLARES.findall(text)):
                self.declared_in.setdefault(declared, set()).update(words)

    def has_identifier(self, part):
        if "*" not in part and "<" not in part:
            return part in self.identifiers
        pattern = re.compile(wildcard_regex(part))
        return any(pattern.fullmatch(word) for word in self.identifiers)

    def has_member(self, owner, member):
        if "*" in owner + member or "<" in owner + member:
            return self.has_identifier(owner) and self.has_identifier(member)
        return (owner, member) in self.qualified or member in self.declared_in.get(owner, ())


def wildcard_regex(part):
    pieces = re.split(r"(\*|<\w+>)", part)
    return "".join(r"\w*" if p == "*" else r"\w+" if p.startswith("<") else re.escape(p)
                   for p in pieces)


def looks_like_code(part):
    return "_" in part or "*" in part or "<" in part or re.search(r"[a-z0-9][A-Z]|[A-Z][a-z]",
                                                                     part)


def spans(text):
    """(line number, text) of every inline code span outside fenced blocks."""
    blanked = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for m in CODE_SPAN.finditer(blanked):
        content = " ".join(m.group(2).split())
        yield blanked.count("\n", 0, m.start()) + 1, content


def fault_of(root, sources, span):
    """Why span names nothing in the tree, or None when it does or is not a name."""
    if "/" in span and " " not in span and not span.startswith("/") and "://" not in span:
        last = span.rstrip("/").rsplit("/", 1)[-1]
        if not (span.endswith("/") or re.fullmatch(r"[^.]+(\.[A-Za-z0-9]+)+", last)):
            return None
        pattern = PLACEHOLDER.sub("*", span.rstrip("/"))
        if "*" in pattern:
            base = pattern.split("*", 1)[0].rsplit("/", 1)[0]
            found = any(fnmatch.fnmatchcase(os.path.join(base, p) if base else p, pattern)
                        for p in relative_files(root, base))
        else:
            found = os.path.exists(os.path.join(root, pattern))
        return None if found else "no such file or folder in the tree"
    if span.endswith(FILE_SUFFIXES) and re.fullmatch(r"[\w.*<>-]+", span):
        pattern = PLACEHOLDER.sub("*", span)
        found = any(fnmatch.fnmatchcase(name, pattern) for name in sources.file_names)
        return None if found else "no file of this name in the tree"
    name = span[:-2] if span.endswith("()") else span
    if not NAME.fullmatch(name):
        return None
    for chain in name.split("::"):
        for part in chain.split("."):
            part = part.lstrip("~")
            if looks_like_code(part) and not sources.has_identifier(part):
                return "no identifier %s in the code" % part
    parts = name.split("::")
    for owner, member in zip(parts, parts[1:]):
        owner = owner.rsplit(".", 1)[-1]
        member = member.split(".", 1)[0].lstrip("~")
        if not sources.has_member(owner, member):
            return "%s is not a member of %s: no %s::%s in the code, nor %s in a file " \
                   "that declares %s" % (member, owner, owner, member, member, owner)
    return None


def relative_files(root, base):
    top = os.path.join(root, base)
    for directory, subdirs, files in os.walk(top):
        subdirs[:] = [d for d in subdirs if d not in SKIPPED_DIRS]
        rel = os.path.relpath(directory, top)
        for name in files + subdirs:
            yield os.path.normpath(os.path.join(rel, name))


def check(root, document):
    """(spans checked, faults) of document (relative to root)."""
    sources = Sources(root)
    with open(os.path.join(root, document), encoding="utf-8") as f:
        text = f.read()
    faults = []
    count = 0
    for line, span in spans(text):
        count += 1
        fault = fault_of(root, sources, span)
        if fault:
            faults.append("%s:%d: `%s`: %s" % (document, line, span, fault))
    return count, faults


# A planted tree: the code, and names that live only where the check must not look.
SELF_TEST_TREE = {
    "src/widget.h": "// OnlyInAComment: a name the code lost\n"
                    "class Widget {\n  public:\n    void Draw();\n    int m_count = 0;\n};\n"
                    "/* OldPaint(), a removed member */\n",
    "src/widget.cpp": '#include "src/widget.h"\nvoid Widget::Draw() { Log("http://x//y"); }\n'
                      "static const char *kText = \"a /* not a comment */ b\";\n"
                      "void draw_all() {}\n",
    "src/gizmo.h": "class Widget;\nclass Gizmo final : public Base {\n    void Paint();\n};\n",
    "src/CMakeLists.txt": "# OVK_COMMENTED_OUT\nset(OVK_LAYER_DEPS_core x)\n",
    "tools/run.py": "# old_helper was here\ndef run_checks():\n    pass\n",
    "docs/notes.cpp": "void DocsOnlyName();\n",
    "tests/docs/check_doc_names.py": "def PlantedOnlyName():\n    pass\n",
}

# (document text, the line of its first fault or None): the planted document is a title,
# a blank line and the text, so a fault on the text's first line is on line 3.
SELF_TEST_CASES = [
    ("`src/widget.cpp`, `src/`, `src/*.cpp`, `src/<part>.h`", None),
    ("`src/gadget.cpp`", 3),
    ("`src/gadget/`", 3),
    ("`src/*.py`", 3),
    ("`widget.h`, `run.py` and `wid*.cpp`", None),
    ("`gadget_<part>.cpp`", 3),
    ("`gadget.h`", 3),
    ("`Widget`, `Widget::Draw`, `Widget::Draw()`, `Widget::m_count`, `draw_all`", None),
    ("`Widget::Paint`", 3),
    ("`Gizmo::Paint`", None),
    ("`Gadget::Draw`", 3),
    ("`DrawAll`", 3),
    ("`Gadget`", 3),
    ("`OnlyInAComment`", 3),
    ("`OldPaint`", 3),
    ("`kText`, `OVK_LAYER_DEPS_core`, `OVK_LAYER_DEPS_<layer>`, `run_checks`", None),
    ("`OVK_COMMENTED_OUT`", 3),
    ("`old_helper`", 3),
    ("`DocsOnlyName`", 3),
    ("`PlantedOnlyName`", 3),
    ("`widget.m_count`, `context.Widget`", None),
    ("`widget.m_gone`", 3),
    # Lines are counted over spans that run across a line break.
    ("`Widget` on one line,\nthen `a span\nover two lines` and `Widget::Paint`", 5),
    # What is not a name of the code passes untouched.
    ("`--listen`, `{\"error\":\"reader-busy\"}`, `/security/ovk/tpxdata?API=15`, `/proc/self`,"
     " `API`, `HELLO`, `malloc`, `wamp.error.canceled`, `ovkctl events`, `libovkplug.so`,"
     " `security/ovk/tpxdata`, `X(name, slot)`", None),
    ("```\n`Gadget::Draw` in a diagram\n```\n`Widget` and `Gadget::Draw`", 6),
]


def self_test():
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for path, text in SELF_TEST_TREE.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        document = os.path.join("docs", "planted.md")
        for text, fault_line in SELF_TEST_CASES:
            with open(os.path.join(root, document), "w") as f:
                f.write("# Planted\n\n" + text + "\n")
            _, faults = check(root, document)
            if fault_line is None:
                wrong = bool(faults)
            else:
                wrong = not faults or not faults[0].startswith("%s:%d: `" % (document, fault_line))
            if wrong:
                failures += 1
                print("self-test: %r should %s; the check said %s" %
                      (text, "pass" if fault_line is None else "fail on line %d" % fault_line,
                       faults or "nothing"))
    print("doc names self-test: %d of %d cases as expected" %
          (len(SELF_TEST_CASES) - failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    document = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_DOCUMENT
    count, faults = check(root, document)
    for fault in faults:
        print(fault)
    if faults:
        print("doc names: %d name(s) in %s that the code no longer has" % (len(faults), document))
        return 1
    if count == 0:
        print("doc names: no names in backticks found in %s" % document)
        return 1
    print("doc names: the %d spans in backticks of %s name what the tree has" % (count, document))
    return 0


if __name__ == "__main__":
    sys.exit(main())
