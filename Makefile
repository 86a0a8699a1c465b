# make demo: install what is missing, build, run examples/demo.lua under both hosts.
# make test: install what is missing, build, run the whole test suite.
# make bench: the same set-up, then bench/bench.lua under both hosts
#   (BENCH_ARGS="--rounds 5 --only records,config" passes options);
# make bench-memory: the peak heap of one call per data set, under lua5.1.
BUILD ?= build
JOBS ?= $(shell nproc)
HOST_PATH = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"

.PHONY: demo test build deps clean bench bench-memory

demo: build
	$(HOST_PATH) lua5.1 examples/demo.lua
	$(HOST_PATH) luajit examples/demo.lua

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(HOST_PATH) lua5.1 bench/bench.lua $(BENCH_ARGS)
	$(HOST_PATH) luajit bench/bench.lua $(BENCH_ARGS)

bench-memory: build
	cc -O2 -fPIC -shared $$(pkg-config --cflags lua5.1) bench/heapmeter.c -o $(BUILD)/heapmeter.so
	LD_PRELOAD="$(CURDIR)/$(BUILD)/heapmeter.so" $(HOST_PATH) lua5.1 bench/memory.lua

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
