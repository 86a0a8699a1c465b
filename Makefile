# make demo: install what is missing, build the module and vorlix-inspect (a
#   release build in build-demo/), run examples/demo.lua under both hosts.
# make test: install what is missing, build, run the whole test suite but
#   the 4 GiB string, the Debian package and the hosts of other
#   architectures; make test-large, make test-package and make test-foreign
#   run those alone (CI runs them after).
# make bench: the same set-up, then what the benchmark alone needs where it
#   can be had (scripts/bench-deps.sh: iso-codes, lua-cmsgpack), then
#   bench/bench.lua under both hosts: each serializer against the floor in a
#   process of its own, then the peers in one process (BENCH_ARGS="--part
#   per-process --pairs 11 --only records,config" passes options; see the
#   head of bench/bench.lua);
# make bench-memory: the peak heap of one call per data set, under lua5.1.
# Every target works in a directory whose path holds spaces: paths are
# quoted, and the preloaded heap meter is named relative to the build
# directory (LD_PRELOAD splits its list at spaces, and has no quoting).
# make hardening: the suite built with ASan + UBSan (make sanitize, in
#   build-asan/), then each of the six fuzz targets for 24 s (make
#   fuzz-smoke, in build-fuzz/; two and a half minutes). make test already
#   runs valgrind:*, fault:* and stress:*; make valgrind and make fault run
#   those alone.
# make fuzz SECONDS=3600 [FUZZ_JOBS=4]: a long campaign, per target.
BUILD ?= build
JOBS ?= $(shell nproc)
HOST_PATH = LUA_CPATH="$(CURDIR)/$(BUILD)/?.so;;"
SAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_TARGETS = decode decode_luajit roundtrip roundtrip_luajit roundtrip_pool
# OpenResty's LuaJIT (scripts/openresty-host.sh), its compiler on.
FUZZ_TARGETS += roundtrip_openresty
FUZZ_SMOKE_SECONDS ?= 24
# $(call fuzz_run,SECONDS,OPTIONS): every target over its corpus (new
# inputs go to corpus/TARGET; the seeds stay in corpus-seeds/decode or
# corpus-seeds/roundtrip, shared by the variants of a target).
fuzz_run = cd "$(FUZZ_BUILD)" && for t in $(FUZZ_TARGETS); do \
	  mkdir -p corpus/$$t artifacts && \
	  ./fuzz_$$t -max_total_time=$(1) -timeout=10 -print_final_stats=1 $(2) \
	    -artifact_prefix=artifacts/$$t- corpus/$$t corpus-seeds/$${t%%_*} || exit 1; \
	done

.PHONY: demo test test-large build deps clean bench bench-memory
.PHONY: hardening sanitize valgrind fault fuzz-build fuzz-smoke fuzz

# The demo needs the module alone: a plain release build of its own, without
# the tests' configuration.
DEMO_BUILD ?= build-demo
demo: deps
	cmake -S . -B "$(DEMO_BUILD)" -DCMAKE_BUILD_TYPE=Release
	cmake --build "$(DEMO_BUILD)" -j $(JOBS) --target vorlix vorlix-inspect
	LUA_CPATH="$(CURDIR)/$(DEMO_BUILD)/?.so;;" lua5.1 examples/demo.lua
	LUA_CPATH="$(CURDIR)/$(DEMO_BUILD)/?.so;;" luajit examples/demo.lua

# The 4 GiB string (label large) and the Debian package (label package) are
# left out; make test-large and make test-package run them alone.
test: build
	cd "$(BUILD)" && ctest --output-on-failure -j $(JOBS) -LE 'large|package|foreign'

# Hosts of other architectures under qemu-user (label foreign): the build
# configured with FOREIGN_ARCHES, then their tests alone. Installs qemu-user
# and Debian's cross compilers when missing (scripts/foreign-host.sh).
FOREIGN_ARCHES ?= s390x;arm64
.PHONY: test-foreign
test-foreign: deps
	cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_TESTS=ON -DVORLIX_FOREIGN_ARCHES="$(FOREIGN_ARCHES)"
	cmake --build "$(BUILD)" -j $(JOBS)
	cd "$(BUILD)" && ctest --output-on-failure -j $(JOBS) -L foreign

# Alone: it holds some 16 GiB at its peak, and skips where that is not free.
test-large: build
	cd "$(BUILD)" && ctest --output-on-failure -L large

# The Debian package: dpkg-buildpackage from a copy of the tree, lintian,
# dpkg -i, both hosts and the manual page, dpkg --purge (as root; it skips
# where lua-vorlix is installed already).
test-package: build
	cd "$(BUILD)" && ctest --output-on-failure -L package

# make deb: the package alone, lua-vorlix_VERSION_ARCH.deb in DEB_DIR, built
# by dpkg-buildpackage in a temporary copy of the tracked files (it writes
# its results beside the tree it builds), whose .commit names HEAD.
DEB_DIR ?= $(BUILD)/deb
.PHONY: test-package deb
deb: deps
	@set -e; tmp=$$(mktemp -d); trap 'rm -rf "$$tmp"' EXIT; mkdir "$$tmp/src"; \
	git ls-files -z | tar --null -T - -cf - | tar -C "$$tmp/src" -xf -; \
	git rev-parse --short HEAD > "$$tmp/src/.commit"; \
	(cd "$$tmp/src" && DEB_BUILD_OPTIONS="parallel=$(JOBS)" dpkg-buildpackage -us -uc -b >"$$tmp/build.log" 2>&1) || \
	  { tail -n 30 "$$tmp/build.log"; exit 1; }; \
	mkdir -p "$(DEB_DIR)"; cp "$$tmp"/*.deb "$(DEB_DIR)/"; ls "$(DEB_DIR)"/lua-vorlix_*.deb

bench: build
	sh scripts/bench-deps.sh "$(BUILD)"
	$(HOST_PATH) lua5.1 bench/bench.lua $(BENCH_ARGS)
	$(HOST_PATH) VORLIX_LUAJIT_BUILD=debian-beta3 luajit bench/bench.lua $(BENCH_ARGS)

bench-memory: build
	cc -O2 -fPIC -shared $$(pkg-config --cflags lua5.1) bench/heapmeter.c -o "$(BUILD)/heapmeter.so" -ldl
	cd "$(BUILD)" && LD_PRELOAD=./heapmeter.so $(HOST_PATH) lua5.1 "$(CURDIR)/bench/memory.lua"

hardening: sanitize fuzz-smoke

sanitize: deps
	cmake -S . -B "$(SAN_BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_TESTS=ON -DVORLIX_SANITIZE=ON
	cmake --build "$(SAN_BUILD)" -j $(JOBS)
	cd "$(SAN_BUILD)" && ctest --output-on-failure -j $(JOBS) -LE 'large|package'

valgrind: build
	cd "$(BUILD)" && ctest --output-on-failure -j $(JOBS) -L valgrind

fault: build
	cd "$(BUILD)" && ctest --output-on-failure -j $(JOBS) -L 'fault|stress'

fuzz-build: deps
	cmake -S . -B "$(FUZZ_BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_FUZZ=ON -DVORLIX_TESTS=OFF -DVORLIX_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build "$(FUZZ_BUILD)" -j $(JOBS) --target $(FUZZ_TARGETS:%=fuzz_%) fuzz_corpus

fuzz-smoke: fuzz-build
	$(call fuzz_run,$(FUZZ_SMOKE_SECONDS),)

fuzz: fuzz-build
	$(call fuzz_run,$(SECONDS),-fork=$(FUZZ_JOBS))

# The development build: with the tests (a missing test tool fails the
# configure), debug information kept.
build: deps
	cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_TESTS=ON
	cmake --build "$(BUILD)" -j $(JOBS)

# make rock: the release's source rock, vorlix-VERSION-1.src.rock in ROCK_DIR,
# from `git archive` of the tag vVERSION (HEAD where there is none).
ROCK_DIR ?= .
.PHONY: rock
rock: deps
	sh scripts/make-rock.sh "$(ROCK_DIR)"

deps:
	@sh scripts/install-deps.sh

clean:
	rm -rf "$(BUILD)" "$(SAN_BUILD)" "$(FUZZ_BUILD)" "$(DEMO_BUILD)" build-rock-test
