# The two set-up commands: `make demo` runs the example system, `make test`
# builds and passes every test (and the unit tests once more under ASan/UBSan).
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps build demo test test-fast asan stress bench bench-build bench-all bench-large fuzz clean

# Programs working on one Squish base side by side: random kills of a
# writer with another program's writer in between, and posts beside
# repeated packs. `make test` runs them once; `make stress` runs them again
# and again, since what they catch shows only now and then.
STRESS_TESTS = SquishShared.RandomKillsWithTheOtherWriterInBetween|SquishShared.APackBesideARunningPosterLosesNothing|QvbaseTest.PackBesideRunningPostsLosesNothing

all: build

deps:
	@sh scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs the four programs only, not the tests.
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quorvel qvbase qvpkt qvgen
	sh examples/run-demo $(BUILD)

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit

# Then the two systems that talk through binkd, eight copies at once on
# two cores, as on a busy machine: every copy of every round must pass (a
# copy that skips, binkd or zip missing, fails the round).
STRESS_REPEAT ?= 20
STRESS_COPIES ?= 8
stress: build
	ctest --test-dir $(BUILD) --output-on-failure -R '$(STRESS_TESTS)' --repeat until-fail:$(STRESS_REPEAT)
	@for r in $$(seq $(STRESS_REPEAT)); do \
	  pids=; \
	  for i in $$(seq $(STRESS_COPIES)); do \
	    taskset -c 0,1 $(BUILD)/test_interop --gtest_filter='TwoSystems.*' >$(BUILD)/stress-two-$$i.out 2>&1 & \
	    pids="$$pids $$!"; \
	  done; \
	  i=0; failed=0; \
	  for p in $$pids; do \
	    i=$$((i + 1)); \
	    if ! wait $$p || ! grep -q '^\[  PASSED  \] 1 test' $(BUILD)/stress-two-$$i.out; then \
	      failed=1; cat $(BUILD)/stress-two-$$i.out; \
	    fi; \
	  done; \
	  rm -f $(BUILD)/stress-two-*.out; \
	  if [ $$failed = 1 ]; then echo "two systems: round $$r of $(STRESS_REPEAT) failed"; exit 1; fi; \
	  echo "two systems: round $$r of $(STRESS_REPEAT) passed ($(STRESS_COPIES) copies)"; \
	done

test: test-fast asan

# `make bench` measures every goal; `make bench-all` adds the runs printed
# for comparison only (caches off, *.MSG forms, crashmail without a goal)
# and the large loads; `make bench-large` runs the large toss loads alone.
# They build the benchmarks and the programs these run, not the tests.
BENCHES = $(basename $(notdir $(wildcard bench/*_bench.cpp)))
bench-build: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target $(BENCHES)

bench: bench-build
	sh bench/run-all build-bench

bench-all: bench-build
	QV_BENCH_ALL=1 sh bench/run-all build-bench $(BENCHES)

bench-large: bench-build
	sh bench/run-all build-bench toss_large_bench

FUZZ_MINUTES ?= 10
fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	sh fuzz/run-all build-fuzz $(FUZZ_MINUTES)

clean:
	rm -rf build build-asan build-bench build-fuzz
