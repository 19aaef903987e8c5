# One-command entry points. `make test` sets up the machine, builds and runs
# every test; `make demo` builds and runs the bridge against the core simulator
# (`make demo DEMO_TLS=1`: over TLS on both links, with a throw-away CA).
BUILD ?= build
WERROR ?= OFF
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
DEMO_TLS ?= 0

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
	BUILD=$(BUILD) DEMO_TLS=$(DEMO_TLS) scripts/demo

clean:
	rm -rf $(BUILD)
