# Thin wrapper over CMake presets; see README.md.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= time_macros,include_file_mtime,include_file_ctime

.PHONY: deps deps-test configure build test test-asan test-tsan bench run demo install format clean fuzz

# What building and running qel2 needs; deps-test adds what the tests, the
# sanitizer builds, the benchmarks and the fuzzing harnesses need.
deps:
	@bash scripts/install-deps.sh

deps-test: deps
	@bash scripts/install-deps.sh test

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: deps-test build
	@ctest --preset default

test-asan: deps-test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

test-tsan: deps-test
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan

# Every fuzzing harness for SECONDS each (default 60), built with clang-16.
SECONDS ?= 60
fuzz: deps-test
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/fuzz.sh build/fuzz $(SECONDS)

bench: deps-test
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@bash bench/run-all.sh build/bench

# Builds only the program it runs, not the tests.
run: configure
	@cmake --build --preset default -j $(JOBS) --target qel2
	@mkdir -p run && cd run && ../build/default/src/qel2 --addr 127.0.0.1:19099

# Two nodes in network namespaces ping each other through the test server (root).
demo: configure
	@cmake --build --preset default -j $(JOBS) --target qel2 qel-test-server
	@bash scripts/demo.sh build/default

# The program, its systemd unit, the README and the examples under
# /usr/local (CMAKE_INSTALL_PREFIX); DESTDIR stages them elsewhere.
install: configure
	@cmake --build --preset default -j $(JOBS) --target qel2
	@DESTDIR="$(DESTDIR)" cmake --install build/default

# clang-format is installed here only: neither building nor the tests need it.
format:
	@bash scripts/install-deps.sh format
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	@rm -rf build
