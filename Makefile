# Thin wrapper over CMake for the two everyday commands:
#   make demo   install what is missing, build, run the tools on the sample
#   make test   install what is missing, build, run every test
# `make test SANITIZE=1` builds into build-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the same tests there.

JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DNIMBO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
BUILD ?= build
endif

.PHONY: all deps build demo test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@/usr/bin/python3 bench/bench.py --build $(BUILD)

clean:
	rm -rf build build-asan
