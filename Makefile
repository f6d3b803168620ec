# Vorlan -- top-level commands.  `make test` is what CI runs.
BUILD       ?= build
BENCH_BUILD ?= build-bench
JOBS        ?= $(shell nproc)

FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps build test bench demo fuzz fuzz-smoke fuzz-corpus fuzz-coverage clean

all: build

deps:
	scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORLAN_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Optimised build without sanitizers; prints the benchmark figures.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF -DVORLAN_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

demo: build
	scripts/demo $(BUILD)

# libFuzzer targets in $(FUZZ_BUILD), tpl compiled in with coverage when its
# Debian source package can be fetched (else Debian's libtpl).
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz-build $(FUZZ_BUILD)

# What CI runs after the tests: replays the corpora, then fuzzes each target
# for FUZZ_SECONDS.
fuzz-smoke: deps
	JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) scripts/fuzz-smoke $(FUZZ_SECONDS)

# Writes the seed corpora into fuzz/corpus/ (run once; the result is committed).
fuzz-corpus: fuzz
	$(FUZZ_BUILD)/make_corpus fuzz/corpus

# Per-handler line coverage of the committed corpora.
fuzz-coverage: deps
	JOBS=$(JOBS) scripts/fuzz-coverage

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-fuzz-cov
