# The README's commands. Each one installs what is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
comma := ,
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test test-plain bench screenshot test-asan test-tsan fuzz clean \
	format-check package package-check windows deps-windows test-windows screenshot-windows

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

# The formatting, every test in the normal build, the package, the tests again under the
# sanitizers, then the Windows build's tests under Wine when a Qt for Windows is at hand.
test: format-check test-plain package-check test-asan test-tsan test-windows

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

# The sanitizer builds optimise less and keep line tables only, as is usual for them: the reports
# still name the source lines, and the builds take a third less time.
SANITIZER_FLAGS := '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' -DBRELTO_BENCH=OFF

test-asan: deps
	$(call configure_and_build,build-asan,-DBRELTO_SANITIZE=address$(comma)undefined $(SANITIZER_FLAGS))
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	$(call configure_and_build,build-tsan,-DBRELTO_SANITIZE=thread -DBRELTO_CORE_ONLY=ON $(SANITIZER_FLAGS))
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer wants clang; the fuzz build holds its fuzz targets and the libraries they link only.
fuzz: deps
	$(call configure_and_build,build-fuzz,-DCMAKE_CXX_COMPILER=clang++ -DBRELTO_FUZZ=ON -DBRELTO_CORE_ONLY=OFF)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# Windows: cross-built with MinGW-w64 against a Qt for Windows (MinGW), from the tarball beside the
# project or an unpacked prefix.
WINDOWS_BUILD_DIR ?= build-windows
QT_MINGW_PREFIX ?= /opt/qt6-mingw64
QT_MINGW_TARBALL ?= ../shared/windows-qt/qt6.4.2-mingw64.tar.xz

deps-windows:
	@scripts/install-deps windows
	@scripts/install-qt-mingw $(QT_MINGW_PREFIX) $(QT_MINGW_TARBALL)

# GCC 12 warns wrongly about overlapping copies inside the standard library at -O3 (-Wrestrict).
define configure_windows
	cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELTO_WERROR=ON \
		-DCMAKE_CXX_FLAGS=-Wno-restrict \
		-DCMAKE_TOOLCHAIN_FILE=$(QT_MINGW_PREFIX)/lib/cmake/Qt6/qt.toolchain.cmake \
		-DQT_CHAINLOAD_TOOLCHAIN_FILE=$(QT_MINGW_PREFIX)/lib/cmake/mingw64-toolchain.cmake \
		-DCMAKE_CROSSCOMPILING_EMULATOR=wine $(CMAKE_FLAGS) >/dev/null
endef

# build-windows/brelto.exe and build-windows/brelto-<version>-windows-x64.zip
windows: deps-windows
	$(configure_windows)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS) --target brelto
	scripts/package-windows $(WINDOWS_BUILD_DIR) $(QT_MINGW_PREFIX)

# Only what the Wine tests need: the program with its DLLs and the platform layer's tests.
test-windows:
	@if scripts/install-qt-mingw --check $(QT_MINGW_PREFIX) $(QT_MINGW_TARBALL); then \
		$(MAKE) --no-print-directory windows && \
		cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS) --target win32_platform_tests && \
		scripts/test-windows $(WINDOWS_BUILD_DIR); \
	else \
		echo "Skipping the Windows tests: no Qt for MinGW at $(QT_MINGW_PREFIX) nor $(QT_MINGW_TARBALL)"; \
	fi

# The window under Wine with a short demo session: docs/screenshot-windows.png
screenshot-windows: windows
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS) --target screenshot_demo
	scripts/screenshot-windows $(WINDOWS_BUILD_DIR) docs/screenshot-windows.png

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz $(WINDOWS_BUILD_DIR)
