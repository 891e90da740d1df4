# Front end for newcomers. `make sim` starts the simulated board; `make test`
# builds everything (host and board image) and runs every test.
#
#   make sim ARGS="--flavour light"     options are passed to wirrow-sim
#   make host | make arm                 build one side only
#   make bench                           how fast the simulated board runs (tools/simspeed)
#   make fuzz FUZZ_SECONDS=600           every fuzz target for that long (default 60 s each)
#   make clean
#
# Each installs the Debian packages it needs first (scripts/install-deps.sh):
# `make sim` only those of wirrow-sim, the others those of every test too.

ARGS ?=

.PHONY: all deps-sim deps-test host arm fuzz-build sim test fuzz bench clean

all: host arm

deps-sim:
	@scripts/install-deps.sh sim

deps-test:
	@scripts/install-deps.sh test

host: deps-test
	cmake --preset host -DWIRROW_TESTS=ON
	cmake --build --preset host

arm: deps-test
	cmake --preset arm
	cmake --build --preset arm

# Only what the simulated board needs: wirrow-sim and the firmware module.
sim: deps-sim
	cmake --preset host
	cmake --build --preset host --target wirrow-sim
	build/host/sim/wirrow-sim $(ARGS)

# The fuzz targets: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own (build/fuzz).
fuzz-build: deps-test
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets

# The board image first: the host tests boot it on the emulated core too.
# Then each fuzz target for a few seconds from its seeds, as a smoke test.
test: arm host fuzz-build
	ctest --preset host
	ctest --preset arm
	tools/fuzz --smoke

# Each fuzz target for FUZZ_SECONDS, from its seeds and what earlier runs
# kept (build/fuzz/corpus); a table at the end.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz

# A benchmark, not a test: the figures depend on the machine and its load.
bench: arm host
	tools/simspeed

clean:
	rm -rf build
