# The two entry points of a fresh machine:
#   make run   installs what is needed, builds, and runs the dashboard
#   make test  installs what is needed, builds, and runs every test
# and for installing it as a tool:
#   make package       the Debian package, $(BUILD)/kestoravin_1.5.4_<arch>.deb
#   make package-test  installs that package here, checks it, removes it (root; CI runs it)
#   make dist          the release tarball for the Homebrew formula (packaging/homebrew)
BUILD ?= build
JOBS  ?= $(shell nproc)
# CI sets -O2 -g1: line tables only, so backtraces keep their lines while each file compiles in about
# two thirds of the time (the debug information of the library templates is most of the rest).
RELWITHDEBINFO_FLAGS ?= -O2 -g -DNDEBUG

.PHONY: bootstrap build run test bench check-sanitize fuzz fuzz-ci clean package package-test dist

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(RELWITHDEBINFO_FLAGS)"
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap build
	./$(BUILD)/kestoravin serve

# Tests at once. Most wait on a server or a timer, and twice the cores halves the run, but a
# loaded machine then shows which tests still time what they should wait for: one per core.
TEST_JOBS ?= $(JOBS)

test: bootstrap build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

package: bootstrap build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/kestoravin_*.deb

package-test: package
	bash scripts/package-test $(BUILD)

# The release tarball the Homebrew formula builds from, and the checksum line for the formula.
dist:
	mkdir -p $(BUILD)
	git archive --format=tar.gz --prefix=kestoravin-1.5.4/ -o $(BUILD)/kestoravin-1.5.4.tar.gz HEAD
	@echo "$(BUILD)/kestoravin-1.5.4.tar.gz"
	@echo "  sha256 \"$$(sha256sum $(BUILD)/kestoravin-1.5.4.tar.gz | cut -d' ' -f1)\""

# Every speed and memory goal as a ratio against its floor measured in the same run; the idle
# dashboard page's figure belongs after the program's own benchmarks.
bench: bootstrap build
	./$(BUILD)/bench/kestoravin_bench
	cd tests/browser && KV_BINARY=$(CURDIR)/$(BUILD)/kestoravin node idle_bench.mjs

# AddressSanitizer + UndefinedBehaviorSanitizer over the unit, command-line and HTTP tests, and
# ThreadSanitizer over the server tests (build-asan/, build-tsan/).
check-sanitize: bootstrap
	bash scripts/check-sanitize

# Every fuzz target for FUZZ_SECONDS each (built in build-asan/, shared with check-sanitize); fuzz-ci
# is the bounded run CI does.
FUZZ_SECONDS ?= 600
fuzz: bootstrap
	bash scripts/fuzz $(FUZZ_SECONDS)

fuzz-ci: bootstrap
	bash scripts/fuzz 30

clean:
	rm -rf $(BUILD) build-asan build-tsan
