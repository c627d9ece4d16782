# Thin wrapper over CMake for the two everyday commands:
#   make demo   install what the build and the demo need, build, run the
#               study path on the sample (scripts/demo)
#   make test   install what is missing, build, run every test
#   make cluster-test  the dataset workflow on a throw-away one-node SLURM
#               cluster (scripts/slurm-cluster), as the README runs it
# `make test SANITIZE=1` builds into build-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the same tests there.
# `make fuzz FUZZ_SECONDS=600` builds the reader fuzzer with clang into
# build-fuzzer and runs it that long in FUZZ_JOBS processes.

JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DNIMBO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
BUILD ?= build
endif

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3

.PHONY: all deps build demo test cluster-test bench bench-dataset clean fuzz

all: build

# The package group scripts/install-deps installs: all of them, but for the
# demo, which needs the build and little else.
DEPS ?= all
demo: DEPS = demo

deps:
	@scripts/install-deps $(DEPS)

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

cluster-test: build
	@cd tests/e2e && NIMBO=$(abspath $(BUILD))/bin/nimbo $(CURDIR)/scripts/slurm-cluster -- \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs slurm_workflow.py

bench: build
	@/usr/bin/python3 bench/bench.py --build $(BUILD)
	@/usr/bin/python3 bench/python_api.py --build $(BUILD) > bench/results-python.md

# Scans a minute of the dataset workflow against a nibabel+scipy script and
# the codec floor (bench/dataset.py; DATASET_SCANS scans of 256^3).
DATASET_SCANS ?= 16
bench-dataset: build
	@/usr/bin/python3 bench/dataset.py --build $(BUILD) --scans $(DATASET_SCANS) --write

fuzz: deps
	@cmake -S . -B build-fuzzer -DNIMBO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DNIMBO_FUZZ_SECONDS=$(FUZZ_SECONDS) -DNIMBO_FUZZ_JOBS=$(FUZZ_JOBS) >/dev/null
	@cmake --build build-fuzzer -j $(JOBS) --target fuzz-reader

clean:
	rm -rf build build-asan
