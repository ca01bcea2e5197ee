# The README's commands. `make test` runs every test; `make run` starts the dictation engine.
JOBS        ?= $(shell nproc)
TEST_BUILD  ?= build/test
REL_BUILD   ?= build/release
FUZZ_BUILD  ?= build/fuzz
TSAN_BUILD  ?= build/tsan
CMAKE_FLAGS ?=
CMAKE       ?= cmake
# The compilers' heaps in huge pages (glibc 2.35 and later; older ones ignore it): a compile takes about 8 % less time.
BUILD_CMD   ?= GLIBC_TUNABLES=glibc.malloc.hugetlb=1 $(CMAKE) --build

.PHONY: deps test build-test tsan release run demo demo-diarize demo-say demo-stream bench bench-peer fuzz fuzz-run format clean

deps:
	@scripts/install-deps

# The test build treats warnings as errors, so that none can land (a test build folder made before is
# switched over on its next build).
$(TEST_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DONDREL_SANITIZE=ON -DONDREL_WERROR=ON $(CMAKE_FLAGS)

build-test: deps $(TEST_BUILD)/build.ninja
	@grep -q '^ONDREL_WERROR:BOOL=ON' $(TEST_BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(TEST_BUILD) -DONDREL_WERROR=ON >/dev/null
	$(BUILD_CMD) $(TEST_BUILD) -j $(JOBS)

# The timeout is per suite (a suite runs in one process): long enough for the largest on a loaded two-core machine.
test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure --timeout 900 -j $(JOBS)

# The model runtime's tests under ThreadSanitizer, in their own build tree (not part of `make test`). The
# test that starts a separate program to read OpenMP's settings is left out: that program is not built here.
$(TSAN_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_TSAN=ON $(CMAKE_FLAGS)

tsan: deps $(TSAN_BUILD)/build.ninja
	$(BUILD_CMD) $(TSAN_BUILD) -j $(JOBS) --target CoreMLThreadTests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_BUILD)/bin/CoreMLThreadTests --gtest_filter='-ThreadPolicy.ProgramsStartWithSleepingIdleThreadsAndTheThreadRule'

$(REL_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BENCHMARKS=ON -DONDREL_TESTS=OFF $(CMAKE_FLAGS)

release: deps $(REL_BUILD)/build.ninja
	$(BUILD_CMD) $(REL_BUILD) -j $(JOBS)

# The demos build only the programs they run, not the whole Release tree with every benchmark (`make bench` builds
# those); the build reports on standard error.
release-targets = $(MAKE) --no-print-directory deps $(REL_BUILD)/build.ninja >&2 && \
  $(BUILD_CMD) $(REL_BUILD) -j $(JOBS) --target $(1) >&2

# The engine's standard output carries its events only (`make run | jq`): the build reports on standard error.
run:
	@$(call release-targets,make-tone-bundle OndrelNemotron)
	@scripts/run-engine $(REL_BUILD)

demo:
	@$(call release-targets,make-tone-bundle engine-session OndrelNemotron)
	@scripts/demo-engine $(REL_BUILD)

# The Sortformer diarizers on a two-voice tone recording, one voice enrolled by name (scripts/demo-diarize).
demo-diarize:
	@$(call release-targets,make-tone-bundle solvane-diarize)
	@scripts/demo-diarize $(REL_BUILD)

# Kokoro speaks an English and a Mandarin sentence with the tone voice (build/release/demo-say/*.wav).
demo-say:
	@$(call release-targets,make-tone-bundle solvane-say)
	@scripts/demo-say $(REL_BUILD)

# Sliding-window recognition of tone speech with "Marigold" boosted, on the TDT and CTC tone bundles
# (scripts/demo-stream; the models go below build/release/demo-stream).
demo-stream:
	@$(call release-targets,make-tone-bundle solvane-stream)
	@scripts/demo-stream $(REL_BUILD)

bench: release
	@for b in $(REL_BUILD)/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

# The weight-stack benchmark beside ONNX Runtime on the same graphs (Benchmarks/peer).
bench-peer: release
	@Benchmarks/peer/bench-peer $(REL_BUILD)
	@Benchmarks/peer/bench-peer-tdt $(REL_BUILD)

fuzz: deps
	CC=clang-16 CXX=clang++-16 $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DONDREL_FUZZ=ON -DONDREL_TESTS=OFF $(CMAKE_FLAGS)
	$(BUILD_CMD) $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Every fuzz target for SECONDS seconds (default 60), JOBS at a time; fails on any finding.
fuzz-run: fuzz
	@scripts/fuzz-run $(FUZZ_BUILD) $(or $(SECONDS),60) $(JOBS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
