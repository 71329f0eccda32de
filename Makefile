# `make demo` and `make test` install what is missing, build and run;
# ./build.sh TARGET does the same on a machine that lacks make itself.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
HOSTILE_ROUNDS ?= 200
HOSTILE_PENDING ?= 1

.PHONY: deps build demo demo-check test sanitize tsan memcheck bench peers fuzz hostile deb clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The demo builds only the command it runs.
demo: deps
	@bash scripts/demo.sh $(BUILD)

# Opens the demo's page in headless chromium: every picture must load.
demo-check: demo
	@bash scripts/install-deps.sh --browser
	@bash scripts/demo.sh --check $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DPIXMILL_SANITIZER=address,undefined -DPIXMILL_WERROR=ON"

tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DPIXMILL_SANITIZER=thread -DPIXMILL_WERROR=ON"

# The decoders, the resizer and the writers under valgrind's memcheck: reads
# past a pixel block or of unset bytes fail the run. The suppressions name
# faults inside x265 and libswscale's own scratch lines.
MEMCHECK_TESTS = Resize.*:*FfDecode*:*HeifDecode*:JpegScanMetadata.*:RawDecode.*:Rgbe*:ExifSplice.*:FfEncode.*:*FormatMatrix*:GifQuantize.*:*HeifEncode*:IcoEncode.*:*RawGuardRaster*
# The colour and metadata operations over plain buffers.
MEMCHECK_TESTS := $(MEMCHECK_TESTS):*IccToSrgb*:*NclxToSrgb*:IccDescription.*:*OrientApply*:ExifOrientation.*:ExifSegment.*:PngChunks.*:WebpChunks.*:JpegIccSegments.*:JpegAddIcc.*
# The fast route for JPEG inputs (about a minute: photographs of 6 MP), its
# libjpeg decoder, and the pixel blocks a batch worker keeps.
MEMCHECK_TESTS := $(MEMCHECK_TESTS):*FastRoute*:LibjpegPlanes.*:PixelMemory.*

memcheck: build
	@valgrind -q --error-exitcode=99 --suppressions=tests/valgrind.supp \
		$(BUILD)/tests/pixmill_tests --gtest_brief=1 --gtest_filter='$(MEMCHECK_TESTS)'

# The Debian package (CPack), written into $(BUILD).
.PHONY: deb
deb: build
	@cd $(BUILD) && cpack -G DEB

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPIXMILL_BENCH=ON -DPIXMILL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@./build-bench/bench/pixmill_bench

# Whole commands beside other image tools (installed by install-deps.sh --bench)
# on the benchmark photographs, from the same Release build; writes
# bench/RESULTS.md. PEERS_INPUTS names a finished input set, otherwise
# bench/peers.sh makes one in $PIXMILL_BENCH_INPUTS or ~/.cache/pixmill-bench.
peers:
	@bash scripts/install-deps.sh --bench
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPIXMILL_BENCH=ON -DPIXMILL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@PIXMILL_BUILD=build-bench bash bench/peers.sh $(PEERS_INPUTS)

# Every libFuzzer harness in fuzz/ for FUZZ_SECONDS, side by side, built
# with clang under AddressSanitizer + UndefinedBehaviorSanitizer in
# build-fuzz; the corpora grow in build-fuzz/fuzz-corpus from run to run.
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The hostile-input cases of tests/hostile/ at length (HOSTILE_ROUNDS cuts,
# mutations and load rounds), the ones that fail on today's code included
# unless HOSTILE_PENDING=0; prints cases, faults, largest peak memory and
# longest case.
hostile: build
	@bash scripts/hostile.sh $(BUILD) $(HOSTILE_ROUNDS) $(HOSTILE_PENDING)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
