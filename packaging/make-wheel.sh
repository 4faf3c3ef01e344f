#!/usr/bin/env bash
# Builds the self-contained wheel (make wheel): the Python package icv_hkscs
# with the loader library and the conversion modules inside it, found
# relative to the package (no environment variable, no install step).
# Offline: CMake, the compiler and Python's standard library only
# (packaging/build_wheel.py writes the wheel itself; no build backend, no
# package index).
#
# Usage: packaging/make-wheel.sh [BUILD_DIR [OUT_DIR]]  (build-wheel, BUILD_DIR/dist)
# Prints the path of the wheel on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-wheel}
out=${2:-$build/dist}
jobs=${JOBS:-$(nproc)}
python=${PYTHON:-python3}

# Inside the wheel the loader library sits in icv_hkscs/_lib and the modules
# in icv_hkscs/_lib/iconv: lib/ and lib/iconv below the prefix, so the
# loader is built to look in "iconv" beside itself.  It also looks in the
# configured absolute directory <prefix>/lib/iconv, first: the prefix is
# /nonexistent, which by convention never exists (and only root could make
# it), so no other copy of the modules on the machine takes precedence over
# the wheel's own.
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/nonexistent -DCMAKE_INSTALL_LIBDIR=lib \
  -DICV_MODULE_INSTALL_DIR=lib/iconv -DICV_PYTHON_INSTALL_DIR=python \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_ICU=ON ${CMAKE_FLAGS:-} >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
stage="$build/stage"
rm -rf "$stage"
DESTDIR="$PWD/$stage" cmake --install "$build" --strip >"$build/install.log" 2>&1 ||
  { cat "$build/install.log"; exit 1; }
rm -f "$out"/*.whl
"$python" packaging/build_wheel.py --prefix "$stage/nonexistent" --libdir lib \
  --moduledir lib/iconv --package-dir python/icv_hkscs --cmake-cache "$build/CMakeCache.txt" \
  --pyproject python/pyproject.toml --out "$out"
