# Two entry points: `make demo` and `make test` (both install what is missing first).
BUILD   ?= build
RELEASE ?= build-release
TSAN    ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4
JOBS    ?= $(shell nproc)

export ASAN_OPTIONS  ?= detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all deps configure build demo test tsan bench release fuzz windows clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZARN_SANITIZE=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The threaded suites under ThreadSanitizer (not part of `test`: a build of its
# own): shared certificate stores, local-service poll threads, server request
# threads, the OIDC listener, downloads, repositories, the local database, the peer cache
# and the update agent's install thread (also with Python callbacks).
TSAN_TARGETS = zarn_crypto_tests zarn_connections_tests zarn_packages_tests zarn_http zarn_windowsupdate_tests
TSAN_TESTS = ^(X509Store|PollThreadTest|MainThreadDispatcher|serverThread|Oidc[A-Za-z]+|Wget|RepoUpdate|RepoLyingServer|LocalDb|Peercache(Protocol|Uuid)?|WuaInstallTest|PyZarnWuaTest)\.
tsan: deps
	@cmake -S . -B $(TSAN) -G Ninja -DZARN_TSAN=ON -DZARN_BUILD_GUI=OFF >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TARGETS)
	@ctest --test-dir $(TSAN) -j $(JOBS) --output-on-failure --timeout 600 -R '$(TSAN_TESTS)'

# The platform layer and its tests for Windows (mingw-w64); `make test` also runs them under Wine.
windows: deps
	@scripts/windows-test $(BUILD)/windows build-only

release: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_FAKES=ON \
	  $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

bench: release
	@scripts/bench $(RELEASE)

# Every libFuzzer target of fuzz/ (clang), FUZZ_SECONDS each, FUZZ_PARALLEL at a time.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZARN_FUZZ=ON -DZARN_SANITIZE=ON -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_GUI=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	@rm -rf $(BUILD) $(RELEASE) $(TSAN) $(FUZZ_BUILD)
