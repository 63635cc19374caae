# OvelinDNS: `make run` starts the program, `make test` runs every test; both install what they need.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test sanitize tsan fuzz bench soak clean install uninstall deb deb-test windows \
  windows-configure windows-installer windows-test format format-check

all: build

deps:
	scripts/install-deps test

# build/ holds the programs alone: no test hooks, tests or benchmarks, and none of their packages.
PROGRAM_FLAGS := -DOVELIN_TEST_BUILD=OFF -DBUILD_TESTING=OFF -DOVELIN_BENCH=OFF
PROGRAMS := ovelindns ovelindns-cli ovelindns-helper

build:
	scripts/install-deps run
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PROGRAM_FLAGS) $(CMAKE_FLAGS) >/dev/null
	ninja -C build -j $(JOBS) $(PROGRAMS)

run: build
	scripts/run

# Installs the program, the command-line program, the helper (root-owned), its polkit actions, the
# menu entry with its icons and the boot-time recovery unit under PREFIX (staged under DESTDIR).
# The paths inside those files name PREFIX, so the build is configured with it.
install:
	scripts/install-deps run
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(PROGRAM_FLAGS) \
	  $(CMAKE_FLAGS) >/dev/null
	ninja -C build -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build
	scripts/install-steps after-install "$(DESTDIR)" "$(PREFIX)"

# Removes what the last `make install` laid out (its list is build/install_manifest.txt), after
# putting the DNS settings back; then the helper's state and the caches' memory of the files.
INSTALL_BUILD ?= build
uninstall:
	scripts/install-steps before-uninstall "$(DESTDIR)" "$(PREFIX)"
	@if [ -f $(INSTALL_BUILD)/install_manifest.txt ]; then \
	  while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$(DESTDIR)$$f"; done < $(INSTALL_BUILD)/install_manifest.txt; \
	  rmdir --ignore-fail-on-non-empty -- "$(DESTDIR)$(PREFIX)/libexec/ovelindns" 2>/dev/null || true; \
	else echo "uninstall: nothing installed from this build (no $(INSTALL_BUILD)/install_manifest.txt)"; fi
	scripts/install-steps after-uninstall "$(DESTDIR)" "$(PREFIX)"

# The Debian package, ovelindns_<version>_amd64.deb, into build-deb/ with Debian's own tools
# (dpkg-buildpackage -b -us -uc over debian/), built from scratch from a copy of the tree.
DEB_OUT := build-deb
deb:
	scripts/install-deps deb
	JOBS=$(JOBS) scripts/build-deb $(DEB_OUT)

# The package's checks (tests/deb/check-deb): lintian, the metadata, and on a debootstrapped
# Debian 12 in a private namespace: install with the dependencies, connect, reinstall, upgrade to
# a higher version (built here), remove while connected, purge. Needs root and Debian's mirror
# (once, to make the system and fetch the dependencies into build-deb/).
deb-test: deb
	set -o pipefail; v=$$(dpkg-parsechangelog -S Version) && next=$${v%.*}.$$(( $${v##*.} + 1 )) && \
	JOBS=$(JOBS) scripts/build-deb $(DEB_OUT) --bump $$next >/dev/null && \
	tests/deb/check-deb $(DEB_OUT) $(DEB_OUT)/ovelindns_$${v}_amd64.deb $(DEB_OUT)/ovelindns_$${next}_amd64.deb

# Builds from scratch into its own directory and runs every unit and integration test.
test: deps
	rm -rf build-test
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVELIN_TEST_BUILD=ON $(CMAKE_FLAGS) >/dev/null
	ninja -C build-test -j $(JOBS)
	cd build-test && ctest -j $(JOBS) --output-on-failure --timeout 600

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	rm -rf build-asan
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DOVELIN_TEST_BUILD=ON -DOVELIN_DESKTOP=OFF \
	  -DOVELIN_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	ninja -C build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 900 -LE nosan

# ThreadSanitizer build of the concurrent tests.
tsan: deps
	rm -rf build-tsan
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVELIN_TEST_BUILD=ON -DOVELIN_DESKTOP=OFF \
	  -DOVELIN_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	ninja -C build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:suppressions=$(CURDIR)/tests/tsan.supp ctest -j $(JOBS) --output-on-failure --timeout 900 -LE nosan

# The soak: the program under a seeded fault schedule for SOAK_MINUTES (default 20), in a private
# network namespace, against the test build (SANITIZE=1: the ASan + UBSan build). SOAK_SEED repeats
# a run (default: a new seed, printed). The report, summary.txt and soak.png, goes to <build>/soak.
SOAK_MINUTES ?= 20
SOAK_SEED ?=
SOAK_BUILD := $(if $(SANITIZE),build-asan,build-test)
, := ,
SOAK_CMAKE := $(if $(SANITIZE),-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DOVELIN_DESKTOP=OFF \
  -DOVELIN_SANITIZE=address$(,)undefined,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
soak:
	scripts/install-deps soak
	cmake -S . -B $(SOAK_BUILD) -G Ninja $(SOAK_CMAKE) -DOVELIN_TEST_BUILD=ON $(CMAKE_FLAGS) >/dev/null
	ninja -C $(SOAK_BUILD) -j $(JOBS) soak
	ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(SOAK_BUILD)/tests/soak/soak --minutes $(SOAK_MINUTES) $(if $(SOAK_SEED),--seed $(SOAK_SEED)) \
	  --out $(SOAK_BUILD)/soak

# Each libFuzzer target for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
# clang 16: Debian's clang 14 cannot compile libstdc++ 12's std::expected. The flags let libstdc++
# offer std::expected to clang and tell Asio that clang has standard coroutines.
FUZZ_CXXFLAGS := -U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
fuzz: deps
	scripts/install-deps fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" \
	  -DOVELIN_FUZZ=ON -DOVELIN_DESKTOP=OFF -DBUILD_TESTING=OFF >/dev/null
	ninja -C build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: deps
	scripts/install-deps bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	ninja -C build-bench -j $(JOBS)
	bench/run build-bench

# Windows: the desktop program ovelindns.exe, ovelindns-cli.exe, their installer and the Windows
# test programs, cross-built with mingw-w64 into build-win/ over libraries built from Debian's
# source packages (build-win/deps, reused).
WIN_BUILD := build-win
WIN_TESTS := dns_test crypto_test catalog_test sysdns_test platform_test windows_test desktop_test msedge \
  taskbar_created ovelindns-e2e-msi
windows-configure:
	mkdir -p $(WIN_BUILD)
	set -o pipefail; prefix=$$(scripts/windows-deps $(CURDIR)/$(WIN_BUILD)/deps | tail -n 1) && \
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DOVELIN_WIN_DEPS=$$prefix -DCMAKE_BUILD_TYPE=Release -DOVELIN_DESKTOP=OFF $(CMAKE_FLAGS) >/dev/null

windows: windows-configure
	ninja -C $(WIN_BUILD) -j $(JOBS) ovelindns ovelindns-cli ovelindns-msi $(WIN_TESTS)

# The installer alone: build-win/OvelinDNS-<version>.msi (wixl), per machine into Program Files.
windows-installer: windows-configure
	ninja -C $(WIN_BUILD) -j $(JOBS) ovelindns-msi

# The Windows programs under Wine, on a display of their own (Xvfb), in a private network namespace,
# against the Linux-side peers (built for Linux into build-win/linux); the installed desktop program
# through its tray and, with Debian's Chromium, through its page.
windows-test: windows deps
	cmake -S . -B $(WIN_BUILD)/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVELIN_TEST_BUILD=ON \
	  -DOVELIN_DESKTOP=OFF $(CMAKE_FLAGS) >/dev/null
	ninja -C $(WIN_BUILD)/linux -j $(JOBS) windows_e2e_peers
	unshare --net -- sh -c 'ip link set lo up && tests/windows/run $(WIN_BUILD) $(WIN_BUILD)/linux/tests/windows/windows_e2e_peers'

# C++ sources in the style of .clang-format: `make format` rewrites them, `make format-check` (run by CI)
# fails on any difference. Generated files live in build directories, npm's in node_modules: neither is listed.
FORMAT_FILES = $(shell find src tests bench fuzz tools packaging -name node_modules -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort)
format:
	scripts/install-deps format
	clang-format -i $(FORMAT_FILES)

format-check:
	scripts/install-deps format
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-bench build-win build-deb
