#!/usr/bin/env python3
"""Runs a build's ctest quietly for `make test`: the full output (a line per
test) goes to <build>/ctest.log; what is shown is the output of each failed
test, each skipped test with the reason it gave, ctest's closing lines and
one count line ("<label>: N passed, N failed, N skipped"); the last two are
also written to <build>/ctest-summary.txt.  The exit status is ctest's.

Usage: ctest_report.py LABEL BUILD_DIR JOBS [CTEST ARGUMENTS...]
Standard library only.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# Lines of a failed test's output shown at most (the log has them all).
FAILED_OUTPUT_LINES = 200


def skip_reason(out, message):
    """The reason a skipped test gave: GoogleTest's message after its
    "Skipped" line, else a line of the output that says it skips, else the
    last line of the output, else ctest's own word."""
    lines = [l.rstrip() for l in out.splitlines()]
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            reason = []
            for more in lines[i + 1:]:
                if more.startswith("[") or not more.strip():
                    break
                reason.append(more.strip())
            if reason:
                return " ".join(reason)
    for line in lines:
        if re.search(r"\bskip", line, re.I) and not line.startswith("["):
            return line.strip()
    rest = [l.strip() for l in lines if l.strip() and not l.startswith("[")]
    if rest:
        return rest[-1]
    return message or "no reason given"


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    label, build, jobs = sys.argv[1:4]
    extra = sys.argv[4:]
    log = os.path.join(build, "ctest.log")
    junit = os.path.join(os.path.abspath(build), "ctest-junit.xml")
    for old in (junit, os.path.join(build, "ctest-summary.txt")):
        if os.path.exists(old):
            os.remove(old)
    print("%s: ctest in %s (every test's line: %s)" % (label, build, log), flush=True)
    with open(log, "wb") as f:
        rc = subprocess.run(["ctest", "--test-dir", build, "-j", jobs, "--output-on-failure",
                             "--output-junit", junit] + extra, stdout=f, stderr=subprocess.STDOUT).returncode
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()

    try:
        cases = list(ET.parse(junit).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        # No report to read: show ctest's output as it was.
        print(text)
        print("%s: no test report from ctest (%s)" % (label, e))
        return rc or 1

    passed, failed, skipped = [], [], []
    for case in cases:
        out = case.findtext("system-out") or ""
        status = case.get("status")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            node = case.find("skipped")
            skipped.append((case.get("name"), skip_reason(out, node.get("message") if node is not None else "")))
        elif status == "run":
            passed.append(case.get("name"))
        else:
            failed.append((case.get("name"), out))

    for name, out in failed:
        lines = out.rstrip("\n").split("\n")
        cut = len(lines) > FAILED_OUTPUT_LINES
        print("\n---- FAILED: %s%s" % (name, " (its last %d lines; all in %s)" % (FAILED_OUTPUT_LINES, log)
                                      if cut else ""))
        print("\n".join(lines[-FAILED_OUTPUT_LINES:]))
    if failed:
        print()

    # ctest's closing lines: the count of passed tests (the line a reader
    # of the run looks for), the time, and the list of failed tests.
    closing = re.findall(r"(?m)^(?:\d+% tests passed.*|Total Test time.*|No tests were found.*)$", text)
    failed_list = re.search(r"(?m)^The following tests FAILED:\n(?:\t.*\n?)*", text)
    for line in closing:
        print(line)
    if failed_list:
        print(failed_list.group(0).rstrip("\n"))
    summary = []
    if skipped:
        summary.append("%s: skipped (%d), and why:" % (label, len(skipped)))
        summary += ["  %s: %s" % (name, why) for name, why in skipped]
    summary.append("%s: %d passed, %d failed, %d skipped" % (label, len(passed), len(failed), len(skipped)))
    print("\n".join(summary))
    # Kept for `make test`, which repeats the summaries of its runs at the end.
    with open(os.path.join(build, "ctest-summary.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(summary) + "\n")
    if rc == 0 and failed:
        rc = 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
