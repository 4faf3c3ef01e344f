# Thin wrapper around CMake + Ninja (the module's file name contains '%',
# which Makefile generators cannot express).
#
#   make deps           installs (as root, with apt-get) the Debian packages
#                       the suite needs and the machine lacks, saying which
#                       and what each adds; otherwise names them and the
#                       tests their absence leaves out (tests/packages.sh)
#   make test           make deps, then the suite, then the same suite under
#                       ASan+UBSan, then the test programs under valgrind
#                       memcheck
#   make test-sanitize  only the ASan+UBSan run (own build dir)
#   make test-valgrind  only the memcheck run (over the plain build)
#   make fuzz           build the fuzzers with clang and run each for a while
#   make demo           the main job: the shipped sample to UTF-8 and back, and a
#                       damaged copy there and back through escapes
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# Our own builds treat warnings as errors; a plain `make build` (or a
# packager's cmake) does not.
WERROR_FLAGS = -DICV_WERROR=ON

# Any report stops the run: a sanitizer finding is a failed test.
SANITIZE_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all build build-test deps packages test test-plain test-sanitize test-valgrind fuzz demo clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Ends with the summary of each ctest run: its skipped tests, each with
# its reason, and its counts.
test: test-plain test-sanitize test-valgrind
	@echo; echo "make test: summary"; \
	for b in $(BUILD) $(SANITIZE_BUILD); do [ ! -f $$b/ctest-summary.txt ] || cat $$b/ctest-summary.txt; done

# The packages of the "test" group of tests/packages.sh: the build tools
# (cmake, ninja-build, g++), libgtest-dev, python3 with python3-pandas,
# python3-distributed, python3-venv, python3-setuptools and python3-wheel,
# valgrind, pkgconf, unicode-data, dpkg-dev, acl and attr.  A fresh machine
# needs it; `make test` runs it first.  `packages` is its old name.
deps:
	tests/packages.sh test
packages: deps

# A build for the tests shows its configure messages (what is left out);
# the compiler's lines go to <build>/build.log, shown when the build fails.
BUILD_LOGGED = echo "cmake --build $(1) (its output: $(1)/build.log)"; \
               cmake --build $(1) -j $(JOBS) >$(1)/build.log 2>&1 || \
               { cat $(1)/build.log; echo "make: the build in $(1) failed (output above)"; exit 1; }

build-test: deps
	cmake -S . -B $(BUILD) -G Ninja $(WERROR_FLAGS) $(CMAKE_FLAGS)
	@$(call BUILD_LOGGED,$(BUILD))

# ctest's line per test goes to <build>/ctest.log; shown are the failed
# tests' output, the skipped tests with their reasons and the counts
# (plain ctest where no python3 is there to read its report).
CTEST_RUN = if command -v python3 >/dev/null 2>&1; then python3 tests/ctest_report.py $(1) $(2) $(JOBS); \
            else ctest --test-dir $(2) --output-on-failure -j $(JOBS); fi

test-plain: build-test
	@$(call CTEST_RUN,plain,$(BUILD))

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DICV_SANITIZE=ON $(WERROR_FLAGS) $(CMAKE_FLAGS)
	@$(call BUILD_LOGGED,$(SANITIZE_BUILD))
	@export $(SANITIZE_ENV); $(call CTEST_RUN,sanitize,$(SANITIZE_BUILD))

# Every test program (each dlopens the module) runs whole under memcheck;
# a leak or a memory error fails it.
test-valgrind: build-test
	tests/memcheck.sh $(BUILD) $(JOBS)

fuzz:
	tests/packages.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DICV_FUZZ=ON \
	  -DICV_FUZZ_SECONDS=$(FUZZ_SECONDS) $(WERROR_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target icv_fuzzers
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -L fuzz --no-tests=error -j $(JOBS)

# The main job, in one screen: build the converter with every module of
# the pair list, convert the shipped Hong Kong sample to UTF-8 and show it
# (characters beyond U+FFFF, codes added in 2008), count what UCS-2BE
# would have lost (the UCS-2BE module's non-identical count is in source
# bytes: each such character is two bytes of Big5), convert the UTF-8 back
# and compare it with the sample byte for byte; then the same round trip
# for a damaged copy, its illegal bytes shown as IL--XX escapes on the way
# out and restored on the way back.  The first line of each sample (how it
# was generated) is converted and compared but not shown.  The build is
# quiet unless it fails; then its whole output is shown.
DEMO_TOOL = $(BUILD)/tools/icvconv/icvconv
DEMO_SAMPLE = samples/hongkong.big5hkscs
DEMO_DAMAGED = samples/hongkong-damaged.big5hkscs
DEMO_OUT = $(BUILD)/demo
BIG5_CHAR_BYTES = 2
# Runs a command of the demo, its messages kept in $(DEMO_OUT)/messages
# and shown only if it fails.
demo_run = { "$$@" 2>$(DEMO_OUT)/messages || { cat $(DEMO_OUT)/messages; echo "make demo: failed: $$*"; exit 1; }; }
demo:
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) && \
	   cmake --build $(BUILD) -j $(JOBS) --target icvconv; } >$(BUILD)/demo-build.log 2>&1 || \
	  { cat $(BUILD)/demo-build.log; echo "make demo: the build failed (output above)"; exit 1; }
	@rm -rf $(DEMO_OUT) && mkdir -p $(DEMO_OUT)
	@set -e; run() $(demo_run); \
	echo; \
	echo "1. BIG5-HKSCS:2008 to UTF-8:"; \
	echo "   \$$ $(DEMO_TOOL) --stats -o $(DEMO_OUT)/hongkong.txt $(DEMO_SAMPLE)"; \
	run $(DEMO_TOOL) --stats -o $(DEMO_OUT)/hongkong.txt $(DEMO_SAMPLE); \
	cp $(DEMO_OUT)/messages $(DEMO_OUT)/stats; \
	tail -n +2 $(DEMO_OUT)/hongkong.txt | sed 's/^/   /'; \
	sed 's/^icvconv: /   /' $(DEMO_OUT)/stats; \
	run $(DEMO_TOOL) -t UCS-2BE --unmappable=subst --stats -o /dev/null $(DEMO_SAMPLE); \
	lost=$$(sed -n 's/.*non-identical: \([0-9]*\).*/\1/p' $(DEMO_OUT)/messages); \
	[ -n "$$lost" ] || { cat $(DEMO_OUT)/messages; echo "make demo: no count from the UCS-2BE run"; exit 1; }; \
	echo "   UCS-2BE would have lost $$((lost / $(BIG5_CHAR_BYTES))) of these characters (it has no form beyond U+FFFF)."; \
	echo; \
	echo "2. The way back, UTF-8 to BIG5-HKSCS:2008:"; \
	echo "   \$$ $(DEMO_TOOL) -f UTF-8 -t BIG5-HKSCS:2008 -o $(DEMO_OUT)/hongkong.big5 $(DEMO_OUT)/hongkong.txt"; \
	run $(DEMO_TOOL) -f UTF-8 -t BIG5-HKSCS:2008 -o $(DEMO_OUT)/hongkong.big5 $(DEMO_OUT)/hongkong.txt; \
	echo "   \$$ cmp $(DEMO_SAMPLE) $(DEMO_OUT)/hongkong.big5"; \
	cmp $(DEMO_SAMPLE) $(DEMO_OUT)/hongkong.big5 || { echo "make demo: the way back differs from the sample"; exit 1; }; \
	echo "   the same, byte for byte"; \
	echo; \
	echo "3. A damaged copy ($(DEMO_DAMAGED): illegal bytes inserted) to UTF-8, the bytes as escapes:"; \
	echo "   \$$ $(DEMO_TOOL) --illegal=hex -o $(DEMO_OUT)/damaged.txt $(DEMO_DAMAGED)"; \
	run $(DEMO_TOOL) --illegal=hex -o $(DEMO_OUT)/damaged.txt $(DEMO_DAMAGED); \
	tail -n +2 $(DEMO_OUT)/damaged.txt | grep -e 'IL--' | sed 's/^/   /'; \
	echo "   and back, the escapes restored:"; \
	echo "   \$$ $(DEMO_TOOL) -f UTF-8 -t BIG5-HKSCS:2008 --unhex=illegal -o $(DEMO_OUT)/damaged.big5 $(DEMO_OUT)/damaged.txt"; \
	run $(DEMO_TOOL) -f UTF-8 -t BIG5-HKSCS:2008 --unhex=illegal -o $(DEMO_OUT)/damaged.big5 $(DEMO_OUT)/damaged.txt; \
	echo "   \$$ cmp $(DEMO_DAMAGED) $(DEMO_OUT)/damaged.big5"; \
	cmp $(DEMO_DAMAGED) $(DEMO_OUT)/damaged.big5 || { echo "make demo: the damaged copy did not come back"; exit 1; }; \
	echo "   the same, byte for byte"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)

# make deb: the Debian package in $(DEB_BUILD)/ (packaging/make-deb.sh:
# a Release tree for /usr, then CPack's DEB generator; offline).
# packaging/check-deb.sh installs, uses and purges it (CI does, as root).
DEB_BUILD ?= build-deb
.PHONY: deb
deb:
	JOBS=$(JOBS) packaging/make-deb.sh $(DEB_BUILD)

# make wheel: the self-contained wheel in $(WHEEL_BUILD)/dist/ (the package
# with the loader library and the modules inside it; packaging/make-wheel.sh,
# offline).  packaging/check-wheel.sh installs it in a fresh venv and runs
# the codec's tests against it (CI does).
WHEEL_BUILD ?= build-wheel
.PHONY: wheel
wheel:
	JOBS=$(JOBS) packaging/make-wheel.sh $(WHEEL_BUILD)
