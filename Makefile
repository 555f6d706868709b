# Quick start: `make demo` and `make test` set up everything they need on a fresh machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Compiler cache shared by checkouts in different folders: ccache writes the paths below the
# checkout relative to the build folder, and hashes the build folder as the compiler's
# -ffile-prefix-map writes it into the debug information (`../build`, the same in every checkout;
# CMakeLists.txt), so a cached object never carries another mapping's paths.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps build controlplane controlplane-versions test-versions cluster tools image sign check-reproducible test-build test unit build-clang test-gcc test-arm64 check-layers tidy format demo bench clean fuzz fuzz-replay

all: build

deps:
	@if [ "$$(id -u)" -eq 0 ] || command -v sudo >/dev/null; then bash scripts/install-deps.sh; fi

# The architecture to build for: this machine's (build/), or arm64, cross-built with Debian's
# cross compilers and :arm64 libraries (build-arm64/; cmake/toolchain-arm64.cmake).
NATIVE_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(NATIVE_ARCH)
# The CMake flags of a cross-build for architecture $(1) in folder $(2), whose -dev packages
# scripts/cross-deps.sh unpacks into $(2)/deps.
cross_flags = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(1).cmake -DCMAKE_PREFIX_PATH=$(CURDIR)/$(2)/deps/usr
ifeq ($(ARCH),$(NATIVE_ARCH))
BUILD_DIR := build
CROSS_FLAGS :=
else
ifeq ($(wildcard cmake/toolchain-$(ARCH).cmake),)
$(error ARCH=$(ARCH): no cmake/toolchain-$(ARCH).cmake; this machine builds for $(NATIVE_ARCH) and arm64)
endif
BUILD_DIR := build-$(ARCH)
CROSS_FLAGS := $(call cross_flags,$(ARCH),$(BUILD_DIR))
endif

# The programs: build/bin/zorn-bootstrapper and build/bin/zorn-diagnose (ARCH=arm64:
# build-arm64/bin/).
# BUILD_CMAKE_FLAGS go to this build only (CI's -DZORN_DEBUG_INFO=OFF), after CMAKE_FLAGS.
BUILD_CMAKE_FLAGS ?=
build: deps
	$(if $(CROSS_FLAGS),bash scripts/cross-deps.sh $(ARCH) $(BUILD_DIR)/deps)
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CROSS_FLAGS) $(CMAKE_FLAGS) $(BUILD_CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) --target zorn-bootstrapper zorn-diagnose -j $(JOBS)

# The real control plane of the `real` test suite and the benchmark: etcd, kube-apiserver and kubectl
# of the newest pinned minor of Kubernetes (tests/controlplane/<minor>/, one Go module each), with
# the node of `make cluster`, built into build/controlplane/ (kept while the module is unchanged).
CONTROLPLANE_BIN := $(CURDIR)/build/controlplane
controlplane: deps
	bash scripts/controlplane.sh build $(CONTROLPLANE_BIN) --node

# The real suite on each pinned minor in turn (scripts/test-versions.sh), with a table of what ran
# and what the attach cost; VERSIONS="1.30 1.37" picks some. Each minor's etcd, kube-apiserver and
# kubectl are built into build/controlplane-<minor>/ (`make controlplane-versions` builds them
# alone, for a build beside the C++ builds).
VERSIONS ?=
controlplane-versions: deps
	$(foreach m,$(or $(VERSIONS),$(shell bash scripts/controlplane.sh minors)),\
	  bash scripts/controlplane.sh build $(CURDIR)/build/controlplane-$(m) --minor $(m) &&) true
test-versions: deps controlplane-versions tools
	test -f build-test/build.ninja || $(CONFIGURE_TEST_TREE) -DZORN_CONTROLPLANE_BIN=$(CONTROLPLANE_BIN) \
	  -DZORN_HELM=$(TOOLS_BIN)/helm $(CMAKE_FLAGS) $(TEST_CMAKE_FLAGS)
	cmake --build build-test --target real_attach_test zorn-bootstrapper zorn-diagnose -j $(JOBS)
	bash scripts/test-versions.sh build-test $(VERSIONS)

# The release and test tools of tools/ (one Go module, one `go build`): helm, which renders and
# installs deploy/chart/, and cosign, which signs the image; into build/tools/.
TOOLS_BIN := $(CURDIR)/build/tools
tool_version = $(shell sed -n 's|^\t$(1) \(v[^ ]*\).*|\1|p' tools/go.mod)
tools: deps
	cd tools && go build -trimpath -o $(TOOLS_BIN)/ \
	  -ldflags "-X helm.sh/helm/v3/internal/version.version=$(call tool_version,helm.sh/helm/v3) \
	    -X sigs.k8s.io/release-utils/version.gitVersion=$(call tool_version,github.com/sigstore/cosign/v2)" \
	  helm.sh/helm/v3/cmd/helm github.com/sigstore/cosign/v2/cmd/cosign

# The one-node cluster of scripts/cluster.sh (the node's binaries are built with the control plane).
cluster: controlplane

# The OCI image of the program (scripts/image.sh): one image index with a manifest for each of
# IMAGE_PLATFORMS, in build/image/oci (layout) and build/image/zorn-bootstrapper.tar (archive),
# built from the files of this machine with no registry access. Another architecture's programs
# are cross-built first (build-<arch>/). IMAGE_BUILD_DIR picks another build folder of the
# program, IMAGE_PROGRAMS the programs to ship (the first is the entrypoint).
IMAGE_BUILD_DIR ?= build
IMAGE_PROGRAMS ?= zorn-bootstrapper zorn-diagnose
IMAGE_PLATFORMS ?= linux/amd64 linux/arm64
IMAGE_CROSS_ARCHS := $(filter-out $(NATIVE_ARCH),$(patsubst linux/%,%,$(IMAGE_PLATFORMS)))
image: build
	$(foreach a,$(IMAGE_CROSS_ARCHS),$(MAKE) build ARCH=$(a) &&) true
	cmake --build $(IMAGE_BUILD_DIR) --target $(IMAGE_PROGRAMS) -j $(JOBS)
	IMAGE_BUILD_DIR=$(IMAGE_BUILD_DIR) IMAGE_PROGRAMS="$(IMAGE_PROGRAMS)" \
	  IMAGE_PLATFORMS="$(IMAGE_PLATFORMS)" bash scripts/image.sh

# The image of `make image` signed with cosign (build/tools/cosign) and a local key, with no network
# (scripts/sign.sh): the index and each platform's manifest, and each platform's SPDX document
# attached as an attestation; the signatures and attestations go into build/image/oci and
# build/image/zorn-bootstrapper.tar beside the image. KEY names the private key file (`make sign
# KEY=cosign.key`, or KEY in the environment); its password comes from COSIGN_PASSWORD in the
# environment (cosign asks on the terminal without it).
sign: tools
	KEY="$(KEY)" COSIGN=$(TOOLS_BIN)/cosign IMAGE_OUT=$(IMAGE_BUILD_DIR)/image bash scripts/sign.sh

# The same commit gives the same programs and the same image: the programs and the image built
# again in a clean clone under /tmp with an empty compiler cache, compared with this checkout's
# (scripts/check-reproducible.sh; a commit without uncommitted changes).
check-reproducible: image
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" BUILD_CMAKE_FLAGS="$(BUILD_CMAKE_FLAGS)" \
	  IMAGE_PLATFORMS="$(IMAGE_PLATFORMS)" bash scripts/check-reproducible.sh

# The configure steps of the sanitizer test tree and of the long-fuzzing tree.
# The test tree is clang 14's: it compiles the suite in about half the time g++ takes under the
# sanitizers, and its -Werror build holds every source and test to clang's warnings; g++ builds
# the programs (build/, build-arm64/) and, with `make test-gcc`, the unit tests. It also builds
# the fuzz harnesses (its modules carry the fuzzer's coverage feedback), so one compile of every
# source serves the tests, the seed replay and clang-tidy. TEST_CMAKE_FLAGS go to this tree only
# (CI's -DZORN_LINE_TABLES_ONLY=ON -DCMAKE_UNITY_BUILD=ON), after CMAKE_FLAGS.
TEST_CMAKE_FLAGS ?=
CONFIGURE_TEST_TREE = CC=clang CXX=clang++ cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORN_SANITIZE=ON \
  -DZORN_TESTS=ON -DZORN_FUZZ=ON
CONFIGURE_CLANG_TREE = CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORN_FUZZ=ON \
  -DZORN_TESTS=OFF
# Every C++ build the suite needs, one after the other: the image test (tests/image) packs the
# optimised programs of build/ and build-arm64/, and the emulated attach (tests/e2e/emulated) runs
# the arm64 one under qemu-aarch64-static.
test-build: build
	$(MAKE) build ARCH=arm64
	$(CONFIGURE_TEST_TREE) -DZORN_CONTROLPLANE_BIN=$(CONTROLPLANE_BIN) -DZORN_ARM64_BUILD_DIR=$(CURDIR)/build-arm64 \
	  -DZORN_HELM=$(TOOLS_BIN)/helm -DZORN_COSIGN=$(TOOLS_BIN)/cosign $(CMAKE_FLAGS) $(TEST_CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the `real` suite on the
# control plane included. `make -j2 test` builds the control plane beside the C++ builds, which
# uses the processors the Go build leaves idle (CI does).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp
test: test-build controlplane tools
	cd build-test && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# The quick loop: the unit tests alone (every test but the e2e ones: no built program started, no
# control plane, node, image or registry), under the sanitizers, in the test tree. It needs no Go
# build and no arm64 build; `make test` before a commit still runs everything.
unit: deps
	test -f build-test/build.ninja || $(CONFIGURE_TEST_TREE) $(CMAKE_FLAGS) $(TEST_CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)
	cd build-test && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE e2e

# The fuzz harnesses of tests/fuzz and the libraries they link, built with clang 14 in build-fuzz
# at -O1 with coverage feedback, ASan and UBSan (cmake/Fuzz.cmake): the faster tree of `make fuzz`'s
# long runs. The test tree builds the same harnesses at -O0 for the seed replay.
build-clang: deps
	$(CONFIGURE_CLANG_TREE) $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzzers -j $(JOBS)

# The unit tests (all but e2e) built and run with g++ 12 as well, in build-gcc-test.
test-gcc: deps
	CC=gcc CXX=g++ cmake -S . -B build-gcc-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORN_SANITIZE=ON -DZORN_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-gcc-test -j $(JOBS)
	cd build-gcc-test && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -LE e2e

# The unit tests (all but e2e) cross-built for arm64 and run under qemu-aarch64-static, in
# build-arm64-test; no sanitizers, which do not work under user-mode emulation. Left out: the tests
# that start another program of the build (the fakes' programs, the signal probe) or run their
# own binary again in a child (death tests): an emulated process can start an arm64 program only
# through binfmt_misc, a setting of the kernel the build does not touch.
ARM64_UNRUNNABLE := ^(FakeKubeAPIServerProgramTest\.|FakeManagementTest\.ProgramServesUntilTerminated$$|HTTPClientTest\.|RouteGRPCLog\.OurLevelDecides|SignalContextTest\.(OneSigterm|SecondSignal|SignalBeforeFirstCall))
test-arm64: deps
	bash scripts/cross-deps.sh arm64 build-arm64-test/deps
	cmake -S . -B build-arm64-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORN_TESTS=ON \
	  $(call cross_flags,arm64,build-arm64-test) $(CMAKE_FLAGS)
	cmake --build build-arm64-test -j $(JOBS)
	cd build-arm64-test && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE e2e -E '$(ARM64_UNRUNNABLE)'

# Each module includes only the modules it declares, declares only what it includes, and no
# layer reaches down (every build runs this too).
check-layers:
	python3 scripts/check_layers.py

# The acronym rule of names (scripts/check_names.py), then clang-tidy's checks of .clang-tidy (the
# naming style and the bug-finding checks) on every source, test and fuzz harness, failing on any
# finding. It reads the compile commands of the test tree, and configures it and
# generates its protocol headers if `make test` has not.
tidy: deps
	test -f build-test/compile_commands.json || $(CONFIGURE_TEST_TREE) $(CMAKE_FLAGS) $(TEST_CMAKE_FLAGS)
	python3 scripts/check_names.py
	cmake --build build-test --target zorn_generated
	bash scripts/tidy.sh build-test $(JOBS)

# .clang-format applied to every C++ file of src/ and tests/ (FORMAT_CHECK=1 only reports).
format: deps
	git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' | \
	  xargs clang-format-14 $(if $(FORMAT_CHECK),--dry-run --Werror,-i)

# The local sandbox: a fake workload cluster and a fake management service on loopback, and one
# attach run against them.
demo: build
	cmake --build build --target fake-kube-apiserver fake-management-service -j $(JOBS)
	@bash scripts/demo.sh build

# zorn-bootstrapper side by side with kubectl against the fakes and the real control plane: medians of wall time, CPU time and
# peak RSS, the ratios, TLS connections per peer and the rate-limit floor. BENCH_RUNS (default 5)
# runs of each case; BENCH_CASES picks cases (see scripts/bench.sh).
bench: build controlplane
	cmake --build build --target fake-kube-apiserver fake-management-service -j $(JOBS)
	@CONTROLPLANE_BIN=$(CONTROLPLANE_BIN) bash scripts/bench.sh build

# The libFuzzer harnesses (clang, build-fuzz): every fuzzer for FUZZ_SECONDS (default 60) each,
# stopping at the first crash with its reproducer. FUZZERS="url quantity" picks some.
FUZZ_SECONDS ?=
FUZZERS ?=
fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(or $(FUZZ_SECONDS),60) bash scripts/fuzz.sh run $(FUZZERS)

# Every seed corpus replayed, then a few seconds of fuzzing each (FUZZ_SECONDS, default 5), with
# the harnesses of the test tree.
fuzz-replay: deps
	test -f build-test/build.ninja || $(CONFIGURE_TEST_TREE) $(CMAKE_FLAGS) $(TEST_CMAKE_FLAGS)
	cmake --build build-test --target fuzzers -j $(JOBS)
	JOBS=$(JOBS) FUZZ_SECONDS=$(or $(FUZZ_SECONDS),5) FUZZ_BUILD_DIR=build-test FUZZ_SKIP_BUILD=1 \
	  bash scripts/fuzz.sh replay $(FUZZERS)

clean:
	rm -rf build build-test build-fuzz build-gcc-test build-arm64 build-arm64-test
