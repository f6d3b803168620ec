# Vorlan -- top-level commands.  `make test` is what CI runs.
BUILD       ?= build
BENCH_BUILD ?= build-bench
RELEASE     ?= build-release
PACKAGE_BUILD ?= build-package
PREFIX      ?= /usr/local
DEMO_LOG    := $(BUILD)/demo/build.log
JOBS        ?= $(shell nproc)

WIN_BUILD   ?= build-win32
# ENet's source for the Windows build where Debian's archive serves none:
# its 1.3.17 tarball (SHA-256 checked) or a folder.
ENET_SOURCE ?= ../shared/third_party/enet-1.3.17.tar.gz
WINE_PREFIX ?= $(abspath $(WIN_BUILD))/wine

FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps build test bench demo fuzz fuzz-smoke fuzz-corpus fuzz-coverage soak clean release install package \
        deps-windows windows windows-package test-windows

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
	@rm -f $(BENCH_BUILD)/bench/table.tsv
	@for b in $(BENCH_BUILD)/bench/*_bench; do [ -x "$$b" ] && VORLAN_BENCH_TABLE=$(abspath $(BENCH_BUILD))/bench/table.tsv "$$b" || exit 1; done
	@echo; echo "== the figures against their goals, plug-in beside plain ENet in the same run"
	@( printf 'figure\tgoal\tplug-in\traw ENet\tratio\n'; cat $(BENCH_BUILD)/bench/table.tsv ) | awk -F'\t' '{ printf "%-58s %-18s %12s %12s %8s\n", $$1, $$2, $$3, $$4, $$5 }'

# Optimised build without sanitizers: the plug-in and vorlan-host.
release: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF
	cmake --build $(RELEASE) -j $(JOBS) --target vorlan vorlan-host

# Installs the release build under PREFIX: plug-in, headers, vorlan-host,
# examples, vorlan.pc and the CMake package VorlanConfig.cmake.
install: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE) -j $(JOBS) --target vorlan vorlan-host
	cmake --install $(RELEASE)

# The Debian package vorlan_<version>_<arch>.deb in $(PACKAGE_BUILD)/.
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target vorlan vorlan-host
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/vorlan_*.deb

# The release build of what the demo runs, one line per stage (the rest in
# $(DEMO_LOG)), then the game.
demo:
	@mkdir -p $(BUILD)/demo && : > $(DEMO_LOG)
	@echo "demo: installing the Debian packages that are missing, if any (log: $(DEMO_LOG))"
	@scripts/install-deps >>$(DEMO_LOG) 2>&1 || { tail -n 20 $(DEMO_LOG); exit 1; }
	@echo "demo: configuring the release build in $(RELEASE)/"
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF >>$(DEMO_LOG) 2>&1 || { tail -n 20 $(DEMO_LOG); exit 1; }
	@echo "demo: building the plug-in and vorlan-host"
	@cmake --build $(RELEASE) -j $(JOBS) --target vorlan vorlan-host >>$(DEMO_LOG) 2>&1 || { tail -n 40 $(DEMO_LOG); exit 1; }
	@scripts/demo $(RELEASE) --folder $(BUILD)/demo

# Long runs of vorlan-host nodes through vorlan-netsim on a release build;
# one line of figures per scenario (scripts/soak; SOAK_SCALE shortens them).
soak: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVORLAN_SANITIZE=OFF
	cmake --build $(RELEASE) -j $(JOBS) --target vorlan vorlan-host vorlan-netsim vorlan-flood
	scripts/soak --build $(RELEASE)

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

# ---- 32-bit Windows ----------------------------------------------------------
# The cross-compiler and Wine (i386 multiarch), only for these targets.
deps-windows: deps
	scripts/install-deps --windows

# vorlan.dll and vorlan-host.exe (Lua 5.4 inside) in $(WIN_BUILD)/, built
# with mingw-w64; tpl, Lua and ENet compiled from their sources.
windows: deps-windows
	ENET_SOURCE="$(abspath $(ENET_SOURCE))" scripts/fetch-win32-sources $(WIN_BUILD)/third_party
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The zip vorlan-<version>-win32.zip in $(WIN_BUILD)/: vorlan.dll,
# vorlan-host.exe, headers, examples, README, reference, licences.
windows-package: windows
	cmake --build $(WIN_BUILD) --target windows-package

# The Windows build's tests under Wine, then two mixed games of the demo
# round on loopback: this machine's vorlan-host serving Windows clients
# (vorlan-host.exe under Wine), and the reverse; each must end agreeing.
WINE_ENV = WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
test-windows: windows build
	$(WINE_ENV) wine wineboot -i >/dev/null 2>&1
	cd $(WIN_BUILD) && $(WINE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600
	$(WINE_ENV) scripts/demo $(BUILD) --plain --windows $(WIN_BUILD) --windows-nodes clients --folder $(WIN_BUILD)/mixed-clients
	$(WINE_ENV) scripts/demo $(BUILD) --plain --windows $(WIN_BUILD) --windows-nodes server --folder $(WIN_BUILD)/mixed-server

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-fuzz-cov $(RELEASE) $(PACKAGE_BUILD) $(WIN_BUILD)
