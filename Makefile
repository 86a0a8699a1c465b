# make demo: install what is missing, build, run examples/demo.lua under both hosts.
# make test: install what is missing, build, run the whole test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
HOST_PATH = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"

.PHONY: demo test build deps clean

demo: build
	$(HOST_PATH) lua5.1 examples/demo.lua
	$(HOST_PATH) luajit examples/demo.lua

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
