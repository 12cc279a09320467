# The two commands of the README: `make run` and `make test`.
JOBS := $(shell nproc)

.PHONY: deps build run test clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build >/dev/null
	cmake --build build -j $(JOBS)

run: build
	@bash scripts/run.sh

test: deps
	@bash scripts/test.sh

clean:
	rm -rf build build-san
