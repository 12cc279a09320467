# The commands of the README: make run, make serve and make stop, make test.
# Each step says one line; the compilers' output goes to the log that the
# build step names.
export JOBS ?= $(shell nproc)

.PHONY: deps build run serve stop test clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh build

run: deps
	@bash scripts/build.sh build --programs
	@bash scripts/run.sh

serve: deps
	@bash scripts/build.sh build --programs
	@bash scripts/serve.sh start

stop:
	@bash scripts/serve.sh stop

test: deps
	@bash scripts/test.sh

clean:
	rm -rf build build-san
