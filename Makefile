# Thin wrapper around CMake + Ninja (the module's file name contains '%',
# which Makefile generators cannot express).
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build test clean demo

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The main job: build the converter, convert the shipped Hong Kong sample
# and show it as UTF-8, with a one-line summary.
demo:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target icvconv >/dev/null
	@$(BUILD)/tools/icvconv/icvconv --stats -o $(BUILD)/hongkong.ucs2 samples/hongkong.big5hkscs \
	  2>$(BUILD)/demo-stats.txt || { cat $(BUILD)/demo-stats.txt; exit 1; }
	@echo
	@iconv -f UCS-2BE -t UTF-8 $(BUILD)/hongkong.ucs2
	@echo
	@echo "samples/hongkong.big5hkscs, BIG5-HKSCS:2008 -> UCS-2BE ($(BUILD)/hongkong.ucs2): $$(sed 's/^icvconv: //' $(BUILD)/demo-stats.txt)"

clean:
	rm -rf $(BUILD)
