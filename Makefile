# Entry points for developers and CI. `make run` and `make test` install what
# is missing first; `make build` only builds; `make bench` compares the server
# with nginx (see bench/README.md).
.PHONY: all deps build run client test bench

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

test: deps
	@$(MAKE) --no-print-directory build
	ctest --preset default

bench:
	bench/throughput
	bench/idle
