# Front door: each target installs what is needed, configures and builds first.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench test-asan test-tsan fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

# Only the window and what it starts or reads at run time: the diff's page renderer and
# the compiled translations.
run: configure
	cmake --build $(BUILD) --target plisset pdfdiff-render translations
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		$(BUILD)/plisset; \
	else \
		echo "No display found: running plisset under xvfb-run."; \
		xvfb-run -a $(BUILD)/plisset; \
	fi

test: build
	cd $(BUILD) && NO_AT_BRIDGE=1 xvfb-run -a ctest --output-on-failure -j2

bench: build
	bench/run-all $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DFOLVANE_SANITIZE=ON -DFOLVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# The window tests under ThreadSanitizer (the chain runs in a worker thread).
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DFOLVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build build-tsan --target test_gui pdfdiff-render
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/gui/tsan.supp halt_on_error=1" \
	  NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory xvfb-run -a ./tests/test_gui

# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan into build-fuzz.
# Run one with e.g. build-fuzz/tests/fuzz/usfm_fuzz -max_total_time=600 CORPUS_DIR.
fuzz: deps
	scripts/install-fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DFOLVANE_FUZZ=ON -DFOLVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz --target fuzzers

clean:
	rm -rf $(BUILD) build-asan build-fuzz
