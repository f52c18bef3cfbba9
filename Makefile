# The two entry points of a fresh machine:
#   make run   installs what is needed, builds, and runs the dashboard
#   make test  installs what is needed, builds, and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: bootstrap build run test bench check-sanitize fuzz fuzz-ci clean

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap build
	./$(BUILD)/kestoravin serve

test: bootstrap build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: bootstrap build
	./$(BUILD)/bench/kestoravin_bench

# AddressSanitizer + UndefinedBehaviorSanitizer over the unit, command-line and HTTP tests, and
# ThreadSanitizer over the server tests (build-asan/, build-tsan/).
check-sanitize: bootstrap
	bash scripts/check-sanitize

# Every fuzz target for FUZZ_SECONDS each (build-fuzz/); fuzz-ci is the bounded run CI does.
FUZZ_SECONDS ?= 600
fuzz: bootstrap
	bash scripts/fuzz $(FUZZ_SECONDS)

fuzz-ci: bootstrap
	bash scripts/fuzz 30

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
