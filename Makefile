# Two commands on a fresh Debian 12: `make run` and `make test`.
JOBS      ?= $(shell nproc)
BUILD     ?= build
TEST_BUILD?= build-test
BENCH_BUILD?= build-bench
FUZZ_BUILD?= build-fuzz
CMAKE_GEN := -G Ninja

.PHONY: all deps build run test bench fuzz tsan clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target velmora

run: build
	cd $(BUILD) && VELMORA_LOG_STDERR=1 ./desktop/velmora start

# One sanitised build (ASan + UBSan) runs every unit, end-to-end and fuzz
# test (fuzz targets replay their corpus plus a short random run). Where
# clang's libFuzzer is installed and there are four processors or more,
# every target is also fuzzed for real first: a fixed count of inputs from a
# fixed seed, so the run is the same on every machine and a CI failure
# reproduces here. (On two processors its second build of every source would
# add a third to the run; `make fuzz` does it anywhere.) Most tests wait on
# sockets and clocks rather than compute, so ctest runs two more at once than
# there are processors (twice as many on two); end-to-end tests count two each.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
test: deps
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	@if [ "$(JOBS)" -lt 4 ]; then echo "fewer than four processors: fuzz targets run under the replay driver only"; \
	elif ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10 FUZZ_RUNS=20000; \
	else echo "no libFuzzer runtime: fuzz targets run under the replay driver only"; fi
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --label-exclude tsan

# ThreadSanitizer build of the concurrency tests.
tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L 'net|rtmp'

bench: deps
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_LIBFUZZER=ON -DVELMORA_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash tests/fuzz/run_libfuzzer.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-60}

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-tsan
