#!/usr/bin/env bash
# Installs the self-contained wheel into a fresh virtual environment with
# pip, offline (--no-index), and runs the codec's tests (python/tests)
# against the installed copy, from a directory outside the tree, with no
# variable pointing at a library or module directory: the loader library
# and the modules must come from inside the installed package.
#
# Usage: packaging/check-wheel.sh WHEEL   (PYTHON: the interpreter for the venv)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WHEEL" >&2; exit 2; }
cd "$(dirname "$0")/.."
tree=$PWD
wheel=$(realpath "$1")
python=${PYTHON:-python3}
[ -x /usr/bin/python3 ] && [ -z "${PYTHON:-}" ] && python=/usr/bin/python3

fail() { echo "check-wheel: $*" >&2; exit 1; }

unset ICV_MODULE_PATH ICV_HOST_LIBRARY LD_LIBRARY_PATH PYTHONPATH PYTHONHOME
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv" || fail "$python -m venv failed (Debian: python3-venv)"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"

mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$work/venv/bin/python" -c '
import os, sys, icv_hkscs, icv_hkscs._host as h
venv, sample = sys.argv[1:]
pkg = os.path.dirname(icv_hkscs.__file__)
assert pkg.startswith(venv + os.sep), pkg
assert not os.path.exists(os.path.join(pkg, "_location.py")), "the wheel records a build location"
assert h.library_path() == os.path.join(pkg, "_lib", "libicvhost.so.1"), h.library_path()
conv = h.Converter("UTF-8", "BIG5-HKSCS2008")
assert os.path.dirname(conv.module_path()) == os.path.join(pkg, "_lib", "iconv"), conv.module_path()
text = open(sample, "rb").read().decode("big5hkscs2008")
assert text.encode("big5hkscs2008") == open(sample, "rb").read()
print("check-wheel: the installed package uses", h.library_path(), "and", conv.module_path())
' "$work/venv" "$tree/samples/hongkong.big5hkscs"

# The codec's own tests, importing the installed copy (the tests directory
# is the only one of the tree on sys.path).
ICV_SOURCE_DIR=$tree "$work/venv/bin/python" -m unittest discover -v \
  -s "$tree/python/tests" -t "$tree/python/tests" 2>"$work/tests.log" ||
  { cat "$work/tests.log"; fail "the codec's tests fail against the installed wheel"; }
grep -F "... skipped" "$work/tests.log" || true
tail -n 4 "$work/tests.log"
grep -q "^OK" "$work/tests.log" || fail "no OK line from the tests"
echo "check-wheel: the codec's tests pass against the wheel installed in a fresh venv"
