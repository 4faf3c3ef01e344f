#!/usr/bin/env bash
# Installs the Debian package as a user does (apt-get install ./….deb),
# uses what it installed from a directory outside the tree (icvconv on the
# shipped sample, the Python codec under Debian's python3, a C++ program
# built against the installed headers through pkg-config and through the
# CMake package), then purges it and checks that none of its files is left.
# Needs root.  REFERENCE is an icvconv of a build tree whose output the
# installed one must match byte for byte.
#
# Usage: packaging/check-deb.sh DEB REFERENCE_ICVCONV
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DEB REFERENCE_ICVCONV" >&2; exit 2; }
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
reference=$(realpath "$2")
sample=$(realpath samples/hongkong.big5hkscs)
pkg=$(dpkg-deb -f "$deb" Package)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$(id -u)" -eq 0 ] || { echo "check-deb: needs root (apt-get install, apt-get purge)" >&2; exit 1; }

# Nothing of a build tree or of the caller's settings may help the installed
# files find each other; python3 writes its byte code as it does for any
# root user (the purge must remove it too).
unset ICV_MODULE_PATH ICV_HOST_LIBRARY LD_LIBRARY_PATH PYTHONPATH PYTHONHOME PYTHONDONTWRITEBYTECODE
export DEBIAN_FRONTEND=noninteractive

fail() { echo "check-deb: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
  echo "check-deb: $pkg is installed already; purging it first"
  apt-get purge -y -qq "$pkg"
fi

# apt's and dpkg's progress goes to a log, shown when a step fails.
log=$(mktemp)
apt_get() { apt-get "$@" >"$log" 2>&1 || { cat "$log"; fail "apt-get $* failed"; }; }
work=$(mktemp -d)
installed=0
# A failed check does not leave the package installed.
cleanup() {
  if [ $installed -eq 1 ]; then
    echo "check-deb: purging $pkg after the failure" >&2
    apt-get purge -y -qq "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work" "$log"
}
trap cleanup EXIT
apt_get install -y "$deb"
installed=1
dpkg -L "$pkg" >"$deb.files"
cd "$work"

# The tool and the modules where the installed loader finds them.
[ "$(command -v icvconv)" = /usr/bin/icvconv ] || fail "icvconv is not /usr/bin/icvconv"
modules=/usr/lib/$triplet/iconv
for f in /usr/lib/$triplet/libicvhost.so.1 "$modules/BIG5-HKSCS2008%UTF-8.so" \
         "$modules/UTF-8%BIG5-HKSCS2008.so" /usr/share/man/man1/icvconv.1.gz \
         /usr/include/icv/icv_host.h /usr/lib/$triplet/pkgconfig/icvhost.pc \
         /usr/lib/$triplet/cmake/icvhost/icvhostConfig.cmake; do
  grep -qxF "$f" "$deb.files" || fail "the package lacks $f"
done
# The ldconfig trigger refreshed the dynamic linker's cache.
ldconfig -p | grep -q "libicvhost.so.1 .*=> \(/usr\)\?/lib/$triplet/libicvhost.so.1$" ||
  fail "libicvhost.so.1 is not in the dynamic linker's cache"
/usr/bin/icvconv -o installed.txt "$sample"
"$reference" -o reference.txt "$sample"
cmp installed.txt reference.txt || fail "the installed icvconv converts the sample differently"
/usr/bin/icvconv -l | grep -q "BIG5-HKSCS2008" || fail "icvconv -l lists no BIG5-HKSCS2008 pair"
echo "check-deb: /usr/bin/icvconv converts the sample as the build tree's icvconv does"

# Debian's python3 finds the package and, through it, the installed loader
# and modules.
/usr/bin/python3 -c '
import sys, icv_hkscs, icv_hkscs._host as h
sample, expected, modules = sys.argv[1:]
assert icv_hkscs.__file__.startswith("/usr/lib/python3/dist-packages/icv_hkscs/"), icv_hkscs.__file__
text = open(sample, "rb").read().decode("big5hkscs2008")
assert text.encode("utf-8") == open(expected, "rb").read(), "decoded sample differs"
assert text.encode("big5hkscs2008") == open(sample, "rb").read(), "round trip differs"
conv = h.Converter("UTF-8", "BIG5-HKSCS2008")
assert conv.module_path().startswith(modules + "/"), conv.module_path()
print("check-deb: python3 decodes the sample with", h.library_path(), "and", conv.module_path())
' "$sample" reference.txt "$modules"

# A C++ program against the installed headers and library, built through
# pkg-config and through find_package(icvhost).
cat >consumer.cpp <<'CPP'
#include <icv/icv_host.h>
#include <cstdio>
#include <cstring>
int main()
{
    icv_converter *cd = icv_host_open("UTF-8", "BIG5-HKSCS:2008", 0);
    if (!cd) { std::printf("open: %s\n", icv_host_last_error()); return 1; }
    const char in[] = "\xa4\x40";
    char out[8];
    const char *ip = in;
    char *op = out;
    std::size_t il = 2, ol = sizeof out;
    const bool ok = icv_host_convert(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) &&
                    op - out == 3 && std::memcmp(out, "\xe4\xb8\x80", 3) == 0;
    icv_host_close(cd);
    std::puts(ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
CPP
if command -v pkg-config >/dev/null; then
  # shellcheck disable=SC2046
  g++ -std=c++20 -o consumer-pc consumer.cpp $(pkg-config --cflags --libs icvhost)
  [ "$(./consumer-pc)" = ok ] || fail "the pkg-config consumer does not convert"
  echo "check-deb: a program built through pkg-config converts"
fi
cat >CMakeLists.txt <<'CMK'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(icvhost 1 REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE icv::host)
CMK
cmake -S . -B cmake-build -G Ninja >cmake.log 2>&1 && cmake --build cmake-build >>cmake.log 2>&1 ||
  { cat cmake.log; fail "the CMake consumer does not build"; }
[ "$(cmake-build/consumer)" = ok ] || fail "the CMake consumer does not convert"
echo "check-deb: a program built through find_package(icvhost) converts"

cd /
apt_get purge -y "$pkg"
installed=0
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "installed\|config-files"; then
  fail "$pkg is still known to dpkg after the purge"
fi
# Every file of the package is gone; a directory that remains must belong to
# another package.
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then
      continue
    fi
    echo "check-deb: left after the purge: $path" >&2
    left=1
  fi
done <"$deb.files"
[ $left -eq 0 ] || fail "the purge left files behind"
! ldconfig -p | grep -q "libicvhost.so.1 " || fail "libicvhost.so.1 is still in the dynamic linker's cache"
echo "check-deb: installed, used and purged $(wc -l <"$deb.files") paths of $pkg; nothing left"
rm -f "$deb.files"
