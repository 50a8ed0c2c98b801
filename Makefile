# Front door: `make run` sets up, builds and runs the tool on the bundled
# example; `make test` sets up, builds and runs the whole suite three times,
# in the release build, in the ASan+UBSan build and in the ThreadSanitizer
# build (the two sanitizers cannot share a build). `make install` installs the
# release build under PREFIX (default /usr/local), staged under DESTDIR when
# that is set; `make package` builds the Debian package in build/release.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
EXAMPLE := examples/board.lsv
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: setup build run test test-release test-asan test-tsan install package bench fuzz format clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	$(RELEASE)/loomstave verify $(EXAMPLE)

test: test-release test-asan test-tsan

test-release: build
	ctest --test-dir $(RELEASE) --output-on-failure --timeout 900 -j $(JOBS)

test-asan: setup
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLOOMSTAVE_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure --timeout 900 -j $(JOBS)

# Optimised with debug information: TSan's reports name file and line, and
# the threaded engines run at a speed that keeps the suite short.
test-tsan: setup
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMSTAVE_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS)
	ctest --test-dir $(TSAN) --output-on-failure --timeout 900 -j $(JOBS)

# The fair table of bench/run.py (options there); e.g. BENCH_ARGS=--scaling.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)"

package: build
	cd $(RELEASE) && cpack -G DEB

bench:
	LOOMSTAVE_SETUP_BENCH=1 ./scripts/setup.sh
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOOMSTAVE_BENCH=ON -DLOOMSTAVE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	./bench/run.py build/bench $(BENCH_ARGS)

fuzz:
	LOOMSTAVE_SETUP_FUZZ=1 ./scripts/setup.sh
	./fuzz/run.sh $(or $(SECONDS),60)

# The house style applied to every C++ source, as .ci/run checks it.
format:
	LOOMSTAVE_SETUP_FORMAT=1 ./scripts/setup.sh
	git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-16 -i

clean:
	rm -rf build
