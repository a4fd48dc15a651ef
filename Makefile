# Entry points for developers and CI. `make run`, `make test` and `make package`
# install what is missing first; `make build` only builds; `make bench` compares
# the server with nginx (see bench/README.md).
.PHONY: all deps build run client test package bench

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

# Every test, the packages installed into a fresh Debian root among them.
test: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory package
	ctest --preset default

package: deps
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@cpack --preset package

bench:
	bench/throughput
	bench/idle
