# Vorlan -- top-level commands.  `make test` is what CI runs.
BUILD       ?= build
BENCH_BUILD ?= build-bench
RELEASE_BUILD ?= build-release
JOBS        ?= $(shell nproc)

.PHONY: all deps build test bench demo fuzz soak clean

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

# Long runs of vorlan-host nodes through vorlan-netsim on a release build;
# one line of figures per scenario (scripts/soak; SOAK_SCALE shortens them).
soak: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target vorlan vorlan-host vorlan-netsim
	scripts/soak --build $(RELEASE_BUILD)

demo: build
	scripts/demo $(BUILD)

fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVORLAN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(RELEASE_BUILD) build-fuzz
