#!/usr/bin/env bash
# Runs every test program of a build under valgrind memcheck, JOBS at a
# time.  A memory error or a leak (definite, indirect or possible) fails it.
# Usage: tests/memcheck.sh <build dir> [jobs]
set -euo pipefail
build=$1
jobs=${2:-$(nproc)}

if ! command -v valgrind >/dev/null 2>&1; then
  echo "memcheck run SKIPPED: valgrind not found (Debian package valgrind)"
  exit 0
fi

run_one() {
  local program=$1 log=$1.memcheck.log
  if valgrind -q --error-exitcode=99 --leak-check=full \
       --show-leak-kinds=definite,indirect,possible \
       --errors-for-leak-kinds=definite,indirect,possible \
       "$program" --gtest_brief=1 >"$log" 2>&1; then
    echo "memcheck clean: $program"
  else
    cat "$log"
    echo "memcheck FAILED: $program"
    return 1
  fi
}
export -f run_one

programs=$(find "$build/tests" -maxdepth 1 -name 'test_*' -type f -executable | sort)
[ -n "$programs" ] || { echo "no test programs in $build/tests"; exit 1; }
# xargs exits non-zero when any run failed.
printf '%s\n' $programs | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
