# Entry points for developers and CI. Each of `make run`, `make client`,
# `make test`, `make package`, `make image`, `make release` and `make fuzz`
# first installs what it needs and is missing (scripts/install-deps.sh);
# `make build` only builds; `make bench` compares the server with nginx, h2o and a minimal epoll
# responder, also under overload (see bench/README.md).
.PHONY: all deps build run client test asan-build check package image release fuzz bench

# How long `make fuzz` runs each fuzzer, in seconds; `make test` runs each
# for a few.
FUZZ_SECONDS ?= 60
# How many streams `make fuzz` sends through the framing check, and from
# which seed (a new one each run unless given); `make test` runs 20,000 of
# a fixed seed.
FRAMING_STREAMS ?= 1000000
FRAMING_SEED ?= $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')

all: build

deps:
	@bash scripts/install-deps.sh test

build:
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# The server alone: a newcomer's first answer needs neither the client's
# toolkit nor the tests' tools.
run:
	@bash scripts/install-deps.sh server
	@cmake --preset server >/dev/null
	@cmake --build --preset server
	exec build/bin/vorl_server

client:
	@bash scripts/install-deps.sh client
	@cmake --preset client >/dev/null
	@cmake --build --preset client
	exec build/bin/vorl_client

# Every test: what the default and sanitizer builds need installed first,
# then those builds while the rest is installed; the packages installed into a fresh Debian root and the
# image among them, those that may run side by side two at a time; then every
# other test alone, the server's tests against its AddressSanitizer and
# UndefinedBehaviorSanitizer build, its concurrency tests against its
# ThreadSanitizer build, and a short run of each fuzzer. Each phase says how
# long it took, the slowest tests are named, and a summary ends the run.
PHASE_TIMES := build/phase-times.tsv
export PHASE_TIMES
TIMED := @scripts/timed.sh

test:
	@mkdir -p build && : >$(PHASE_TIMES)
	$(TIMED) "installation for the builds" bash scripts/install-deps.sh build fuzz
	$(TIMED) "builds; the rest installed beside them" scripts/side-by-side.sh \
	  "$(MAKE) --no-print-directory build asan-build" "bash scripts/install-deps.sh test"
	$(TIMED) package $(MAKE) --no-print-directory package
	$(TIMED) "tests two at a time" ctest --preset beside
	$(TIMED) "tests one at a time" ctest --preset alone
	@scripts/slowest-tests.sh build/Testing/beside.log build/Testing/alone.log
	$(TIMED) "AddressSanitizer tests" ctest --preset asan
	$(TIMED) "ThreadSanitizer build and tests" cmake --workflow --preset tsan
	$(TIMED) "fuzzers' runs" ctest --preset fuzz
	@awk -F '\t' '{ printf "time: %-36s %5d s\n", $$1, $$2; total += $$2 } END { printf "time: %-36s %5d s\n", "make test", total }' $(PHASE_TIMES)

# The server, its tests and its fuzzers under AddressSanitizer and
# UndefinedBehaviorSanitizer, built (make test runs them).
asan-build:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

# The inner loop after a change: rebuilds what it touched and runs the tests
# of the default build but the packages', the deployment's and the emulated
# arm64 server's, which need `make package` and take minutes.
check:
	@$(MAKE) --no-print-directory build
	ctest --preset check

# The packages carry the programs the tests ran: they are made in the
# default build tree, from its objects, building only what they carry. The
# packages' own archive members (debian-binary, control.tar, data.tar) keep
# the modes CPack writes them with, which follow the umask; under 022 they
# are the same for everyone. Both packages for this machine in
# build/package, and the server's, cross-compiled for arm64, in
# build/package-arm64.
package:
	@bash scripts/install-deps.sh package
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@umask 022 && cpack --preset package
	@cmake --preset package-arm64 >/dev/null
	@cmake --build --preset package-arm64
	@umask 022 && cpack --preset package-arm64

# The server's OCI image index, an image for amd64 and one for arm64 from
# their packages, in build/package/image.
image: package
	@deploy/image/build-image.sh build/package build/package-arm64

# What a release publishes, built from the committed tree in fresh roots of
# both Debian releases and signed with the key the releaser names
# (VORL_RELEASE_GNUPGHOME, VORL_RELEASE_KEY): the apt repository and the
# image, in build/release (see release/build-release.sh).
release:
	@bash scripts/install-deps.sh release
	@release/build-release.sh

# The fuzzers for FUZZ_SECONDS each, then the framing check over
# FRAMING_STREAMS streams of a fresh seed, with its table of what it found.
fuzz:
	@bash scripts/install-deps.sh fuzz build
	@cmake --preset asan >/dev/null
	@cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz
	@$(MAKE) --no-print-directory build
	build/bin/framing_diff --seed $(FRAMING_SEED) --streams $(FRAMING_STREAMS)

bench:
	bench/throughput
	bench/overload
	bench/idle
	bench/syscalls
	bench/scale
