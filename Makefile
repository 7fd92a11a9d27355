# Entry points: make run ARGS="shell", make test, make bench.
ARGS ?=
JOBS ?= $(shell nproc)
SECONDS ?= 60
# Most tests wait on children, relays and timers rather than compute: a small machine still runs
# four at once (the suite holds at four on two busy cores).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && n=4; echo $$n)

.PHONY: deps run build test bench debug fuzz fuzz-run clean

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target velomink

run: build
	./build/release/velomink $(ARGS)

test: deps
	@bash scripts/phase configure cmake --preset asan >/dev/null
	@bash scripts/phase build cmake --build --preset asan -j $(JOBS)
	@bash scripts/phase test ctest --preset asan -j $(TEST_JOBS)

debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/bench_*; do echo "== $$b"; $$b; done

fuzz:
	@bash scripts/install-deps --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers

# Every target for SECONDS on a copy of its seeds, outside the tree (see scripts/fuzz-run).
fuzz-run: fuzz
	@bash scripts/fuzz-run $(SECONDS)

clean:
	rm -rf build
