# One-command entry points. `make test` sets up the machine, builds and runs
# every test; `make demo` builds and runs the bridge against the core simulator.
BUILD ?= build
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test run clean demo

all: build

deps:
	scripts/setup-deps

configure: deps
	cmake -S . -B $(BUILD) -DTABLEGATE_WERROR=$(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD)
