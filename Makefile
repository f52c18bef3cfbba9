# The two entry points of a fresh machine:
#   make run   installs what is needed, builds, and runs the dashboard
#   make test  installs what is needed, builds, and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: bootstrap build run test bench clean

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

clean:
	rm -rf $(BUILD)
