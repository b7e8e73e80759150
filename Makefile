# The README's commands. Each one installs what is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
comma := ,
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-plain bench screenshot test-asan test-tsan fuzz clean \
	format-check package package-check

all: build

deps:
	@scripts/install-deps

# $(1): build directory, $(2): extra CMake flags
define configure_and_build
	cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRELTO_WERROR=ON $(2) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure_and_build,$(BUILD_DIR),)

run: build
	$(BUILD_DIR)/brelto

# The formatting, every test in the normal build, the package, then the tests again under the
# sanitizers.
test: format-check test-plain package-check test-asan test-tsan

format-check: deps
	scripts/check-format

# A .deb of the program in $(BUILD_DIR): apt install ./$(BUILD_DIR)/brelto_*.deb
package: build
	cd $(BUILD_DIR) && cpack -G DEB

package-check: package
	scripts/check-package $(BUILD_DIR)

test-plain: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	scripts/run-benchmarks $(BUILD_DIR)

screenshot: build
	scripts/screenshot $(BUILD_DIR) docs/screenshot.png

test-asan: deps
	$(call configure_and_build,build-asan,-DBRELTO_SANITIZE=address$(comma)undefined)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	$(call configure_and_build,build-tsan,-DBRELTO_SANITIZE=thread -DBRELTO_CORE_ONLY=ON)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer wants clang; the fuzz build holds its fuzz targets and the libraries they link only.
fuzz: deps
	$(call configure_and_build,build-fuzz,-DCMAKE_CXX_COMPILER=clang++ -DBRELTO_FUZZ=ON -DBRELTO_CORE_ONLY=OFF)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
