# make test   installs missing Debian packages, builds and runs every test
# make demo   builds what the demo runs (not the tests) and runs the validator against a local demo setup
# make asan   the tests under AddressSanitizer + UndefinedBehaviorSanitizer
# make tsan   the concurrency and pipeline tests under ThreadSanitizer
# make bench  the benchmark binaries (build/bench), besides what `make build` builds
# make fuzz-smoke  every fuzz target for 20 s from its seed corpus (clang, build-fuzz)
# make package  the Debian package build/kedra-validator_<version>_<arch>.deb
# make install  what the package holds, from the same install rules, under PREFIX (default /:
#               /opt/kedra/bin/validator, /usr/bin/validator, /opt/kedra/config, ...); configuration
#               files already there are kept; the list of files it wrote stays in
#               $(BUILD)/installed-files.txt
# make uninstall  removes what `make install` wrote (configuration files stay); an alternative to
#               the package, never both: see README.md
BUILD ?= build
PREFIX ?= /
JOBS  ?= $(shell nproc)
# Tests run four times as many at once as there are cores: most of the long ones
# wait on their peers (a server that answers late, an outage that lasts) and
# leave the processor to the others.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
# The fake servers' binaries: the demo and the benchmarks run them, no test does.
FAKES = fake_transfer_server fake_package_server

.PHONY: all deps build test bench asan tsan fuzz-smoke demo package install uninstall clean

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks $(FAKES)

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVALIDATOR_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVALIDATOR_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L tsan

fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALIDATOR_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	fuzz/smoke.sh build-fuzz 20

# What scripts/demo runs, without the test suite.
DEMO_TARGETS = validator kdprotect $(FAKES)

demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	scripts/demo $(BUILD)

# Only what the package holds is built, not the tests.
package: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target package_contents
	cd $(BUILD) && cpack

install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target package_contents
	cmake --install $(BUILD) --prefix $(PREFIX) --strip
	cp $(BUILD)/install_manifest.txt $(BUILD)/installed-files.txt

uninstall:
	scripts/uninstall $(BUILD)/installed-files.txt

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
