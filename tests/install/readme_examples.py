#!/usr/bin/env python3
"""Runs the examples of README.md as a reader would: every command block
(indented by four spaces) line by line in bash, the C and C++ programs
compiled against an install of the build and run, the Python programs run
with the staged package of the build.  A line is left out only by a rule
of SKIPPED below, which says why; anything else that stops working fails.

The commands run in a scratch directory laid out like the checkout: `build`
is the build tree, `python/` a copy of the package sources (pip builds in
it), every other top-level entry a link to the source tree; `~` is that
directory, `icvconv` is on PATH, the files the examples name exist
(letter.big5, notes.txt, damaged.big5 from the shipped samples).  Installs
to a system prefix (/usr, /usr/local) go under a DESTDIR; the prefix
/opt/icv is a directory of the scratch directory.  The fenced C block is
example.c there and the C++ block example.cpp, the names the README's
build commands use.

Usage: readme_examples.py SOURCE_DIR BUILD_DIR WORK_DIR
Exit status 77 (a skip) when a tool the examples need is missing.
"""

import os
import re
import shutil
import subprocess
import sys

SKIP = 77

# (pattern of a command line, why it is not run here)
SKIPPED = (
    (r"^make (demo|test)\b", ".ci/run runs it in a fresh clone, as the first commands of a newcomer"),
    (r"^icvconv: ", "a message of the tool, shown as an example of its output"),
    (r"^python3 tools/gen_big5hk2008_tables\.py\s*(#|$)", "rewrites committed tables (its --check form is run)"),
    (r"^python3 tools/rebuild_big5hk2008_data\.py\b",
     "rebuilds the data from the peers of this machine, whose versions may differ from the pinned ones"),
    (r"^sudo apt-get (install|purge) ",
     "installs on the system itself: packaging/check-deb.sh does it with the built package in CI"),
)
SYSTEM_INSTALL = SKIPPED[-1][1]
# Python packages an example may import that a machine may lack.
OPTIONAL_MODULES = ("dask", "pandas")
SKIPPED += (
    (r"pip install icv_hkscs-[^ ]*\.whl",
     "installs the wheel that make wheel builds: packaging/check-wheel.sh does it in a fresh venv in CI"),
)

# What the examples must print (a flush that writes over the converted
# bytes loses the "x", 78).
EXPECTED_OUTPUT = {
    "c": "00 41 4E 00",
    "cpp": "78 88 66",
}


def blocks(readme):
    """The README's code: (line number, kind, text) for each fenced block
    (kind: its language) and each indented block (kind: "sh")."""
    lines = readme.split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^```(\w*)\s*$", line)
        if m:
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            out.append((start + 1, m.group(1) or "text", "\n".join(lines[start:i]) + "\n"))
            i += 1
            continue
        if line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = [l[4:] for l in lines[start:i]]
            while body and not body[-1].strip():
                body.pop()
            out.append((start + 1, "sh", "\n".join(body) + "\n"))
            continue
        i += 1
    return out


def skipped(line):
    for pattern, why in SKIPPED:
        if re.search(pattern, line):
            return why
    return None


def run(cmd, cwd, env, what):
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       errors="replace", stdin=subprocess.DEVNULL, timeout=600)
    if r.returncode != 0:
        sys.exit("readme_examples: %s failed (exit %d):\n%s" % (what, r.returncode, r.stdout))
    return r.stdout


def lay_out(source, build, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in os.listdir(source):
        if name in ("build", "python", ".git") or name.startswith("build"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    os.symlink(build, os.path.join(work, "build"))
    shutil.copytree(os.path.join(source, "python"), os.path.join(work, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    with open(os.path.join(source, "samples", "hongkong.big5hkscs"), "rb") as f:
        sample = f.read().split(b"\n")
    # A letter of Big5 and HKSCS text without characters beyond U+FFFF, so
    # that every example command, the UCS-2BE ones too, converts it whole.
    letter = b"\n".join(l for l in sample if l.startswith((b"Big5:", b"HKSCS:", b"ASCII:"))) + b"\n"
    for name in ("letter.big5", "notes.txt"):
        with open(os.path.join(work, name), "wb") as f:
            f.write(letter)
    shutil.copy(os.path.join(source, "samples", "hongkong-damaged.big5hkscs"), os.path.join(work, "damaged.big5"))
    # The pandas example reads a Big5 CSV with HKSCS text and a damaged
    # byte (0x80), and writes it back.
    rows = [l.split(b":", 1)[1].strip() for l in sample if l.startswith((b"Big5:", b"HKSCS:"))]
    with open(os.path.join(work, "shops.csv"), "wb") as f:
        f.write(b"shop,note\n" + b"".join(b"%d,%s\n" % (i, r) for i, r in enumerate(rows)) + b"9,\x80bad\n")
    # The Dask example reads a folder of Big5 texts.
    os.makedirs(os.path.join(work, "texts"))
    for name in ("letter.big5", "notes.big5"):
        with open(os.path.join(work, "texts", name), "wb") as f:
            f.write(letter)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, build, work = (os.path.abspath(a) for a in sys.argv[1:])
    missing = [t for t in ("bash", "cc", "c++", "pkg-config") if shutil.which(t) is None]
    if missing:
        print("readme_examples: SKIPPED: %s not found (the README's build commands use them)" % ", ".join(missing))
        return SKIP
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        code = blocks(f.read())

    lay_out(source, build, work)
    env = dict(os.environ)
    for var in ("ICV_MODULE_PATH", "ICV_HOST_LIBRARY", "PKG_CONFIG_PATH", "PYTHONPATH", "DESTDIR"):
        env.pop(var, None)
    env["HOME"] = work
    env["PATH"] = os.path.join(build, "tools", "icvconv") + os.pathsep + env.get("PATH", "")
    env["PIP_NO_INPUT"] = "1"

    fenced = {}
    for lineno, kind, text in code:
        if kind in ("c", "cpp"):
            if kind in fenced:
                sys.exit("readme_examples: a second %s block at README.md:%d; which one is example.%s?" %
                         (kind, lineno, kind))
            fenced[kind] = (lineno, text)
            with open(os.path.join(work, "example." + kind), "w", encoding="utf-8") as f:
                f.write(text)
    if sorted(fenced) != ["c", "cpp"]:
        sys.exit("readme_examples: the README should hold one C and one C++ example, found %s" % sorted(fenced))

    ran = []
    outputs = ""
    for lineno, kind, text in code:
        if kind == "sh":
            # One block is one script (an export or a cd carries on to the
            # next line); a line left out becomes a no-op, so the line
            # numbers stay.
            script = []
            after_install = False
            for n, line in enumerate(text.split("\n")):
                why = skipped(line) if line.strip() else None
                if why == SYSTEM_INSTALL:
                    after_install = True
                elif after_install and line.strip():
                    why = "uses what the system install above put in place (packaging/check-deb.sh runs it in CI)"
                if why:
                    print("not run: README.md:%d: %s\n  (%s)" % (lineno + n, line, why))
                    script.append(":")
                    continue
                line = line.replace("/opt/icv", os.path.join(work, "opt", "icv"))
                if re.match(r"^cmake --install .*--prefix /usr(/|\s|$)", line):
                    line = "DESTDIR=%s %s" % (os.path.join(work, "root"), line)
                script.append(line)
            if not any(l.strip() not in ("", ":") for l in script):
                continue
            where = "README.md:%d (the block's line $LINENO)" % lineno
            prologue = "trap 'echo \"failed: README.md line $((LINENO + %d))\"' ERR\n" % (lineno - 2)
            out = run(["bash", "-euo", "pipefail", "-c", prologue + "\n".join(script)], work, env,
                      "the commands at README.md:%d" % lineno)
            outputs += out
            ran.append(where)
            print("ran: the commands at README.md:%d" % lineno)
        elif kind == "python":
            needs = [m for m in re.findall(r"(?m)^(?:from|import) (\w+)", text) if m in OPTIONAL_MODULES]
            python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
            absent = [m for m in needs if subprocess.run([python, "-c", "import " + m], capture_output=True).returncode]
            if absent:
                print("not run: README.md:%d: the Python example\n  (%s not installed: tests/packages.sh installs it)"
                      % (lineno, ", ".join(absent)))
                continue
            py_env = dict(env, PYTHONPATH=os.path.join(build, "python"))
            python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
            where = "README.md:%d: the Python example" % lineno
            run([python, "-c", text], work, py_env, where)
            ran.append(where)
            print("ran: %s" % where)

    # The C and C++ examples ran through the README's own build commands;
    # their output shows the flush landed after the converted bytes.
    for kind, expected in EXPECTED_OUTPUT.items():
        if not re.search(r"(?m)^%s ?$" % re.escape(expected), outputs):
            sys.exit("readme_examples: the %s example (README.md:%d) did not print %r; the commands printed:\n%s" %
                     (kind, fenced[kind][0], expected, outputs))
    for built in ("example", "example-cpp"):
        if not os.path.exists(os.path.join(work, built)):
            sys.exit("readme_examples: no command of the README built %s from its example" % built)
    installed = [p for p in ("root/usr/local", "opt/icv") if os.path.isdir(os.path.join(work, p))]
    if len(installed) != 2:
        sys.exit("readme_examples: the README's install commands installed only into %s" % installed)
    # The pandas example says damaged bytes come back as they were.
    if os.path.exists(os.path.join(work, "out.csv")):
        with open(os.path.join(work, "shops.csv"), "rb") as a, open(os.path.join(work, "out.csv"), "rb") as b:
            if a.read() != b.read():
                sys.exit("readme_examples: the pandas example did not write shops.csv back byte for byte")
    print("readme_examples: %d examples ran as written" % len(ran))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
