# Thin wrapper around CMake + Ninja (the module's file name contains '%',
# which Makefile generators cannot express).
#
#   make test           the suite, then the same suite under ASan+UBSan, then
#                       the test programs under valgrind memcheck; first
#                       installs the packages the suite needs (as root), or
#                       says which tests their absence leaves out
#   make test-sanitize  only the ASan+UBSan run (own build dir)
#   make test-valgrind  only the memcheck run (over the plain build)
#   make fuzz           build the fuzzers with clang and run each for a while
#   make demo           the main job: convert the shipped sample to UTF-8 and show it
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

.PHONY: all build build-test packages test test-plain test-sanitize test-valgrind fuzz demo clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-sanitize test-valgrind

packages:
	tests/packages.sh test

build-test: packages
	cmake -S . -B $(BUILD) -G Ninja $(WERROR_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test-plain: build-test
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: packages
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DICV_SANITIZE=ON $(WERROR_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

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

# The main job: build the converter, convert the shipped Hong Kong sample
# to UTF-8 and show it, with a one-line summary and the count of characters
# that UCS-2BE would have lost (from the UCS-2BE module's non-identical
# count, in source bytes: each such character is two bytes of Big5).  The
# build is quiet unless it fails; then its whole output is shown.
DEMO_TOOL = $(BUILD)/tools/icvconv/icvconv
DEMO_SAMPLE = samples/hongkong.big5hkscs
BIG5_CHAR_BYTES = 2
demo:
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) && \
	   cmake --build $(BUILD) -j $(JOBS) --target icvconv; } >$(BUILD)/demo-build.log 2>&1 || \
	  { cat $(BUILD)/demo-build.log; echo "make demo: the build failed (output above)"; exit 1; }
	@$(DEMO_TOOL) --stats -o $(BUILD)/hongkong.txt $(DEMO_SAMPLE) 2>$(BUILD)/demo-stats.txt || \
	  { cat $(BUILD)/demo-stats.txt; exit 1; }
	@$(DEMO_TOOL) -t UCS-2BE --unmappable=subst --stats -o /dev/null $(DEMO_SAMPLE) 2>$(BUILD)/demo-ucs2.txt || \
	  { cat $(BUILD)/demo-ucs2.txt; exit 1; }
	@echo
	@cat $(BUILD)/hongkong.txt
	@echo
	@echo "$(DEMO_SAMPLE), BIG5-HKSCS:2008 -> UTF-8 ($(BUILD)/hongkong.txt): $$(sed 's/^icvconv: //' $(BUILD)/demo-stats.txt)"
	@lost=$$(sed -n 's/.*non-identical: \([0-9]*\).*/\1/p' $(BUILD)/demo-ucs2.txt); \
	  [ -n "$$lost" ] || { cat $(BUILD)/demo-ucs2.txt; echo "make demo: no count from the UCS-2BE run"; exit 1; }; \
	  echo "UCS-2BE would have lost $$((lost / $(BIG5_CHAR_BYTES))) of these characters (no UCS-2 form beyond U+FFFF; written as ?)"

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
