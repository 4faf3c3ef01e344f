#!/usr/bin/env bash
# Builds the Debian package (make deb): a Release tree configured for
# /usr, then CPack's DEB generator over its install rules.  Offline: only
# CMake, the compiler and dpkg-dev (dpkg-shlibdeps) are used.
#
# Usage: packaging/make-deb.sh [BUILD_DIR]   (default build-deb)
# Prints the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
jobs=${JOBS:-$(nproc)}

command -v dpkg-shlibdeps >/dev/null ||
  { echo "make-deb: dpkg-shlibdeps not found (apt-get install dpkg-dev)" >&2; exit 1; }

# The prefix /usr makes GNUInstallDirs choose the multiarch library
# directory (lib/<triplet>); the modules follow it (lib/<triplet>/iconv),
# and the loader is built to look there.  Debian's python3 reads
# /usr/lib/python3/dist-packages.  The test and benchmark programs are not
# part of the package and are not built.
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DICV_PYTHON_INSTALL_DIR=lib/python3/dist-packages \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_ICU=ON ${CMAKE_FLAGS:-} >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
rm -f "$build"/*.deb
# CPack's own notes (the modules have no SONAME, as plug-ins do not) are
# kept in a log and shown when it fails.
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || { echo "make-deb: expected one .deb in $build: $deb" >&2; exit 1; }
echo "$deb"
