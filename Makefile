# Entry points for developers and CI. `make run`, `make test`, `make fuzz` and
# `make package` install what is missing first; `make build` only builds;
# `make bench` compares the server with nginx (see bench/README.md).
.PHONY: all deps build run client test package fuzz bench

# How long `make fuzz` runs each fuzzer, in seconds; `make test` runs each
# for a few.
FUZZ_SECONDS ?= 60

all: build

deps:
	@bash scripts/install-deps.sh

build:
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: deps
	@$(MAKE) --no-print-directory build
	exec build/bin/vorl_server

client: deps
	@$(MAKE) --no-print-directory build
	exec build/bin/vorl_client

# Every test, the packages installed into a fresh Debian root among them;
# then the server's tests against its AddressSanitizer and
# UndefinedBehaviorSanitizer build, its concurrency tests against its
# ThreadSanitizer build, and a short run of each fuzzer.
test: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory package
	ctest --preset default
	cmake --workflow --preset asan
	cmake --workflow --preset tsan
	cmake --workflow --preset fuzz

package: deps
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@cpack --preset package

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz

bench:
	bench/throughput
	bench/idle
	bench/syscalls
