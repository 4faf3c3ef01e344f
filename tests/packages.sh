#!/usr/bin/env bash
# Installs the Debian packages that the test suite (and, when asked, the
# fuzzers and the benchmark) needs and this machine lacks.  As root with
# apt-get it installs them; otherwise it says which packages would add
# which tests, and the build goes on without them (those tests are skipped
# or not built).
#
# Usage: tests/packages.sh [--strict] GROUP...   GROUP: test, fuzz, bench
#   --strict  fail when a package is missing and cannot be installed (CI)
set -euo pipefail

strict=0
if [ "${1-}" = "--strict" ]; then
  strict=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--strict] test|fuzz|bench..." >&2; exit 2; }

# group, package, what it adds
table="\
test	cmake	the build
test	ninja-build	the build
test	g++	the build
test	libgtest-dev	the test programs tests/test_*.cpp
test	python3	the table, sample and Unihan checks
test	python3-distributed	the Dask cluster test (python_dask_convert)
test	python3-venv	the wheel's check in a fresh venv (packaging/check-wheel.sh), the README's venv install (readme_examples)
test	dpkg-dev	the Debian package (make deb: dpkg-shlibdeps)
test	unicode-data	the Unihan table agreement test (unihan_table_agreement)
test	valgrind	the memcheck run (make test-valgrind)
test	pkgconf	the pkg-config consumer of installed_tree_consumer
test	acl	setfacl/getfacl for icvconv -o keeping a file's ACL (test_icvconv_output)
test	attr	setfattr/getfattr for icvconv -o keeping extended attributes (test_icvconv_output)
test	python3-setuptools	the README's virtual-environment install in readme_examples
test	python3-wheel	the README's virtual-environment install in readme_examples
test	python3-pandas	the codec's pandas test (python_pandas)
fuzz	clang	the fuzzers (make fuzz)
fuzz	libclang-rt-dev	the fuzzers' runtimes (make fuzz)
bench	libbenchmark-dev	the benchmark bench/icv_bench
bench	libicu-dev	the benchmark's ICU peer (bench/icv_bench)
bench	python3-matplotlib	the heat map of the shapes benchmark (bench/shapes.py --png)"

wanted() {
  local group=$1 g
  for g in "${groups[@]}"; do
    [ "$g" = "$group" ] && return 0
  done
  return 1
}

groups=("$@")
for g in "${groups[@]}"; do
  case $g in
    test|fuzz|bench) ;;
    *) echo "$0: unknown group '$g'" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "packages: not a Debian system, cannot check; the suite uses (Debian names):"
  while IFS=$'\t' read -r group pkg what; do
    if wanted "$group"; then echo "  $pkg: $what"; fi
  done <<<"$table"
  [ $strict -eq 0 ] || exit 1
  exit 0
fi

missing=()
reasons=()
while IFS=$'\t' read -r group pkg what; do
  wanted "$group" || continue
  if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null)" != "ii " ]; then
    missing+=("$pkg")
    reasons+=("  $pkg: $what")
  fi
done <<<"$table"

if [ ${#missing[@]} -eq 0 ]; then
  present=()
  while IFS=$'\t' read -r group pkg what; do
    if wanted "$group"; then present+=("$pkg"); fi
  done <<<"$table"
  echo "packages: all installed ($*): ${present[*]}"
  exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "packages: installing ${missing[*]}"
  printf '%s\n' "${reasons[@]}"
  log=$(mktemp)
  if apt-get update -qq >"$log" 2>&1 &&
     DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >>"$log" 2>&1; then
    rm -f "$log"
    exit 0
  fi
  cat "$log"
  rm -f "$log"
  echo "packages: could not install ${missing[*]}; the tests they add are skipped"
else
  echo "packages: missing, and not installed since this is not run as root with apt-get:"
  printf '%s\n' "${reasons[@]}"
  echo "packages: install them (apt-get install ${missing[*]}) to add these; the rest runs without them"
fi
[ $strict -eq 0 ] || exit 1
