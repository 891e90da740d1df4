# Front end for newcomers. `make sim` starts the simulated board; `make test`
# builds everything (host and board image) and runs every test.
#
#   make sim ARGS="--flavour light"     options are passed to wirrow-sim
#   make host | make arm                 build one side only
#   make bench                           how fast the simulated board runs (tools/simspeed)
#   make clean
#
# Each installs the Debian packages it needs first (scripts/install-deps.sh):
# `make sim` only those of wirrow-sim, the others those of every test too.

ARGS ?=

.PHONY: all deps-sim deps-test host arm sim test bench clean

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

# The board image first: the host tests boot it on the emulated core too.
test: arm host
	ctest --preset host
	ctest --preset arm

# A benchmark, not a test: the figures depend on the machine and its load.
bench: arm host
	tools/simspeed

clean:
	rm -rf build
