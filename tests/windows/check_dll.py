#!/usr/bin/env python3
"""Checks a built Windows DLL with objdump: a PE32+ x86-64 image that imports only
system DLLs and, with --exports, exports exactly the names given, undecorated.

    check_dll.py OBJDUMP DLL [--exports NAME...]
    check_dll.py --self-test
"""
import re
import subprocess
import sys

# What every Windows x64 machine has in its system folder; a DLL of a compiler's runtime
# (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) would have to ship beside it.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "bcrypt.dll", "user32.dll",
               "ws2_32.dll", "mswsock.dll", "crypt32.dll", "ntdll.dll", "shell32.dll"}


def parse(text):
    """(magic, imports, exports) from the text of objdump -p."""
    magic = re.search(r"^Magic\s+(\S+)", text, re.M)
    imports = re.findall(r"^\s*DLL Name: (\S+)", text, re.M)
    exports = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", text, re.S)
    if table:
        exports = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.group(1), re.M)
    return (magic.group(1) if magic else None), imports, exports


def faults(text, expected_exports):
    magic, imports, exports = parse(text)
    found = []
    if magic != "020b":
        found.append("not a PE32+ image (Magic %s)" % magic)
    if "file format pei-x86-64" not in text:
        found.append("not an x86-64 image")
    for dll in imports:
        if dll.lower() not in SYSTEM_DLLS:
            found.append("imports %s, which is no system DLL" % dll)
    if expected_exports is not None and sorted(exports) != sorted(expected_exports):
        found.append("exports %s, expected exactly %s" % (exports, sorted(expected_exports)))
    return found


SAMPLE = """
x.dll:     file format pei-x86-64
Magic\t\t\t020b\t(PE32+)
\tDLL Name: KERNEL32.dll
\tDLL Name: %s
[Ordinal/Name Pointer] Table
\t[   0] Finalize
\t[   1] Initialize

The Function Table (interpreted .pdata section contents)
"""


def self_test():
    cases = [
        (SAMPLE % "msvcrt.dll", ["Initialize", "Finalize"], 0),
        (SAMPLE % "libstdc++-6.dll", ["Initialize", "Finalize"], 1),
        (SAMPLE % "msvcrt.dll", ["Initialize"], 1),
        (SAMPLE % "msvcrt.dll", ["Initialize", "Finalize", "FreeMem"], 1),
        ((SAMPLE % "msvcrt.dll").replace("020b", "010b"), ["Initialize", "Finalize"], 1),
    ]
    bad = [c for c in cases if len(faults(c[0], c[1])) != c[2]]
    for text, names, want in bad:
        print("self-test: expected %d faults for %s in:%s" % (want, names, text))
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    objdump, dll = argv[1], argv[2]
    expected = argv[4:] if len(argv) > 3 and argv[3] == "--exports" else None
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    found = faults(text, expected)
    for fault in found:
        print("%s: %s" % (dll, fault))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
