# The one entry for people and for .ci/run; `make help` lists the targets. Each target creates the
# virtual environment it needs with Python 3.13 (tools/find_python313.sh), installs the package
# into it (built, not an editable copy) and the tool groups of pyproject.toml it needs, then runs.
# Targets that need Debian packages (clang, a cross compiler, qemu) install them with apt-get.

PY := .venv/bin/python
# The tool groups that targets add to .venv, one install at a time: targets may run side by side
# (make -j, or two makes, as .ci/run runs them), and two pips writing one environment may break it.
VENV_PIP := flock .venv/.pip-lock $(PY) -m pip install -q
CXX ?= g++
KERNEL_FLAGS := -std=c++17 -O2 -Wall -Wextra -Wconversion -Werror -Isrc/hexpickle/text
PACKAGE_SOURCES := pyproject.toml CMakeLists.txt $(wildcard src/hexpickle/*.py src/hexpickle/*/*)
FUZZ_SECONDS ?= 60

.PHONY: help demo quick test test-kernels test-walk test-kernels-all test-integrations test-arm64 sanitize \
	fuzz fuzz-kernels fuzz-describe fuzz-restricted lint lint-style dist test-wheel bench bench-plot \
	bench-kernels bench-describe bench-cli bench-integrations clean

help: ## this list
	@awk 'BEGIN {FS = ":.*## "} /^[a-z][a-z0-9-]*:.*## / {printf "  %-17s %s\n", $$1, $$2}' $(MAKEFILE_LIST)

demo: .venv/.installed ## run examples/demo.py
	$(PY) examples/demo.py

# The contributor's loop: the package installed editable into .venv-quick, so that an edit of a
# .py file needs no reinstall (an edit of the C++ sources or the build files rebuilds the module),
# and the tests of the package's Python code (marked python), no build of another kind; TESTS
# picks others (make quick TESTS="tests/test_cli.py -x"). The rest of the suite runs in make test:
# dill pickles by value the modules of a package that lives outside site-packages, as an editable
# one does, and the README's examples would then store hexpickle's own modules in their texts.
TESTS ?= -m python
QUICK_SOURCES := pyproject.toml CMakeLists.txt $(wildcard src/hexpickle/text/*.cpp src/hexpickle/text/*.h)
quick: .venv-quick/.editable ## the Python code's tests on an editable install, no reinstall after a .py edit (TESTS=...)
	.venv-quick/bin/pytest -q $(TESTS)

.venv-quick/.editable: $(QUICK_SOURCES)
	@test -x .venv-quick/bin/python || { python=$$(tools/find_python313.sh) && \
		echo "creating .venv-quick with $$python" && "$$python" -m venv --upgrade-deps .venv-quick; }
	.venv-quick/bin/python -m pip install -q --editable . -Cbuild-dir=build/.venv-quick
	.venv-quick/bin/python -m pip install -q --group test
	touch $@

test: test-kernels test-walk .venv/.installed ## the C++ kernel and pickle walk tests, then the test suite against the installed package
	.venv/bin/pytest

test-kernels: build/kernels_test ## every kernel set this CPU runs against a reference, outside Python
	build/kernels_test

# Every read of the walk inside its input, in blocks of exactly the input's size.
test-walk: build/pickle_walk_test ## the pickle walk, pass and shape (pickle_walk.h, pickle_plan.h, plan_shape.h) on prefixes and mutants, under ASan and UBSan
	build/pickle_walk_test

# The sets come best first, and the best is the one the default build (.venv) runs here: make
# test, a prerequisite, runs the whole suite on that build, so the default build's suite is not
# run again here and one build fewer is made. The tests of the package's Python code (describe,
# restricted, the command), which no kernel set changes, run in make test alone (here and under
# the sanitizers, which watch the modules).
MODULE_TESTS := -m "not python"
# The files that hold module tests: all but those marked python whole. A run of the module tests
# alone collects these only (under qemu, collecting a file takes seconds).
MODULE_TEST_FILES := $(shell grep -L '^pytestmark = pytest.mark.python$$' tests/test_*.py)
test-kernels-all: test build/kernels_test ## make test, then the module tests once per other kernel set this CPU runs, each its own build
	@for set in $$(build/kernels_test --runnable | tail -n +2); do \
		echo "== the module tests on a build with only the $$set kernels"; \
		$(MAKE) --no-print-directory .venv-$$set/.installed && .venv-$$set/bin/pytest -q $(MODULE_TESTS) $(MODULE_TEST_FILES) || exit 1; \
	done

# The SQLAlchemy column type and the Django field, with the group integrations (SQLAlchemy,
# Django, psycopg) in .venv, on SQLite and on PostgreSQL: Debian's server, which the tests start
# as the postgres user in a temporary folder, on a Unix socket only, and stop at the end
# (tests/postgres.py); HEXPICKLE_POSTGRES=require makes a missing server a failure, not a skip.
INTEGRATION_TESTS := tests/test_sqlalchemy.py tests/test_django.py tests/test_readme.py
test-integrations: .venv/.installed ## HexPickleType and HexPickleField on SQLite and on a PostgreSQL server of their own
	tools/apt_need.sh postgresql
	$(VENV_PIP) --group integrations
	HEXPICKLE_POSTGRES=require .venv/bin/pytest -q $(INTEGRATION_TESTS)

# The AArch64 build of the kernel test runs on any CPU under qemu; the modules' sources are
# compiled for AArch64 too (syntax and warnings only: there is no AArch64 Python to link against).
test-arm64: .venv/.installed ## the kernel test built for AArch64 (NEON) and run under qemu
	tools/apt_need.sh g++-aarch64-linux-gnu qemu-user
	@mkdir -p build/arm64
	aarch64-linux-gnu-g++ $(KERNEL_FLAGS) -o build/arm64/kernels_test tests/kernels_test.cpp
	qemu-aarch64 -L /usr/aarch64-linux-gnu build/arm64/kernels_test
	$(VENV_PIP) --group cross
	aarch64-linux-gnu-g++ $(KERNEL_FLAGS) -fsyntax-only \
		$$($(PY) -c 'import pybind11, sysconfig; print("-I" + pybind11.get_include(), "-I" + sysconfig.get_path("include"))') \
		src/hexpickle/text/hex.cpp src/hexpickle/text/_unhex.cpp

# The suite and the kernel test with AddressSanitizer and UndefinedBehaviorSanitizer. Python is not
# built with them, so their runtime (and libstdc++, whose throw ASan intercepts) is preloaded;
# PYTHONMALLOC=malloc puts every Python object in its own checked allocation. Leak reports go to
# logs, where only those that point into the module fail the run; Python has no frame pointers,
# so allocation stacks take the slow unwinder, kept to the 16 frames that reach the module.
SANITIZE_LOGS := build/sanitize-logs
SANITIZE_ENV := LD_PRELOAD="$(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc LSAN_OPTIONS=exitcode=0 UBSAN_OPTIONS=print_stacktrace=1 \
	ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=16:allocator_may_return_null=1:log_path=$(CURDIR)/$(SANITIZE_LOGS)/asan

sanitize: build/kernels_test_asan .venv-asan/.installed ## the kernel test and the suite under ASan and UBSan
	build/kernels_test_asan
	rm -rf $(SANITIZE_LOGS) && mkdir -p $(SANITIZE_LOGS)
	$(SANITIZE_ENV) .venv-asan/bin/pytest -p no:cacheprovider $(MODULE_TESTS) $(MODULE_TEST_FILES); status=$$?; \
	.venv-asan/bin/python tools/sanitizer_report.py $(SANITIZE_LOGS)/* && exit $$status

# The module built by clang with ASan and libFuzzer's coverage counters, so atheris sees its
# branches; atheris's ASan and libFuzzer runtime is preloaded for it.
fuzz: .venv-fuzz/.installed ## differential fuzzer of the module, which is built with ASan and coverage (FUZZ_SECONDS)
	.venv-fuzz/bin/python -m pip install -q --group fuzz
	@mkdir -p build/fuzz/corpus
	LD_PRELOAD=$$(.venv-fuzz/bin/python -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
		.venv-fuzz/bin/python fuzz/fuzz_hex.py -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
		-artifact_prefix=build/fuzz/ build/fuzz/corpus fuzz/seeds

FUZZ_KERNELS := build/fuzz-kernels
fuzz-kernels: ## libFuzzer on every kernel set: ASan and UBSan, then MSan (FUZZ_SECONDS each)
	tools/apt_need.sh clang libclang-rt-14-dev
	@mkdir -p $(FUZZ_KERNELS)/corpus
	clang++ -std=c++17 -O1 -g -Isrc/hexpickle/text -fsanitize=fuzzer,address,undefined \
		-fno-sanitize-recover=all -o $(FUZZ_KERNELS)/asan fuzz/fuzz_kernels.cpp
	clang++ -std=c++17 -O1 -g -Isrc/hexpickle/text -fsanitize=fuzzer,memory \
		-o $(FUZZ_KERNELS)/msan fuzz/fuzz_kernels.cpp
	for sanitizer in asan msan; do \
		$(FUZZ_KERNELS)/$$sanitizer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_KERNELS)/ $(FUZZ_KERNELS)/corpus || exit 1; \
	done

# The test suite checks describe against the real decode on its corpus and a few thousand
# mutants; this runs mutants from a fresh seed until the time is up.
fuzz-describe: .venv/.installed ## describe against the real decode on random pickles (FUZZ_SECONDS)
	$(PY) fuzz/fuzz_describe.py --seconds $(FUZZ_SECONDS) --out build/fuzz-describe

# Mutants of the tests' texts through restricted.decode in one process, under an audit hook, with
# the bindings of every loaded module and admitted class compared after each batch.
fuzz-restricted: .venv/.installed ## restricted.decode on random pickles: no event, change, other error or overrun (FUZZ_SECONDS)
	$(PY) fuzz/fuzz_restricted.py --seconds $(FUZZ_SECONDS) --out build/fuzz-restricted

# ruff and clang-format read the sources alone: they run first, from a venv with the lint tools
# and no build, so that a style fault is found in seconds; mypy and stubtest need the built module
# (and mypy reads hexpickle.sqlalchemy against SQLAlchemy's types: the integrations group too).
lint: lint-style .venv/.installed ## ruff and clang-format (no build needed), then mypy and stubtest, in check mode
	$(VENV_PIP) --group lint --group integrations
	$(PY) -m mypy.stubtest hexpickle.text.hex hexpickle.text._unhex
	.venv/bin/mypy examples/demo.py src/hexpickle tests/mypy_allow.py

lint-style: .venv-lint/.tools ## ruff and clang-format alone, in check mode, before any build
	.venv-lint/bin/ruff check .
	.venv-lint/bin/ruff format --check .
	.venv-lint/bin/clang-format --dry-run --Werror src/hexpickle/text/*.cpp src/hexpickle/text/*.h \
		tests/*.cpp fuzz/*.cpp benchmarks/*.cpp

.venv-lint/.tools: pyproject.toml
	@test -x .venv-lint/bin/python || { python=$$(tools/find_python313.sh) && \
		echo "creating .venv-lint with $$python" && "$$python" -m venv --upgrade-deps .venv-lint; }
	.venv-lint/bin/python -m pip install -q --group lint
	touch $@

# The wheels are built from the sdist by zig's clang (the ziglang package, group dist) for glibc
# 2.17, on this machine whatever its architecture (tools/zig.cmake); auditwheel tags each with
# the oldest manylinux its symbol versions allow (it knows the names of this machine's
# architecture alone, so it is not told the tag), which must be manylinux_2_17. The AArch64 build
# takes its Python headers from Debian's arm64 CPython (tools/arm64_python.sh), which
# test-wheel runs under qemu.
WHEEL_ARCHES := x86_64 aarch64
ZIG_GLIBC := 2.17
ARM64_PYTHON := build/arm64-python
# zig (the pinned ziglang of the group dist) is installed once for each version outside the tree,
# where it stays: zig trusts its cache of the libc++ it builds for each target (some minutes
# each) only for the very files it built it from, so a zig installed afresh into each clone's
# .venv built all of it again at each run.
ZIG_PIN := $(shell sed -n 's/.*"\(ziglang==[^"]*\)".*/\1/p' pyproject.toml)
ZIG_HOME := $(HOME)/.cache/hexpickle/$(subst ==,-,$(ZIG_PIN))
ZIG := $(ZIG_HOME)/ziglang/zig
WHEEL_OPTIONS_aarch64 := -Ccmake.define.Python_INCLUDE_DIR=$(CURDIR)/$(ARM64_PYTHON)/include/python3.13

define newline


endef

define build_wheel
	ZIG=$(ZIG) ZIG_TARGET=$(1)-linux-gnu.$(ZIG_GLIBC) \
	SETUPTOOLS_EXT_SUFFIX=.cpython-313-$(1)-linux-gnu.so _PYTHON_HOST_PLATFORM=linux-$(1) \
		$(PY) -m pip wheel -q --no-deps --wheel-dir build/dist/$(1) \
		-Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/zig.cmake $(WHEEL_OPTIONS_$(1)) \
		build/dist/hexpickle-*.tar.gz
	PATH="$(CURDIR)/.venv/bin:$$PATH" auditwheel repair --wheel-dir dist build/dist/$(1)/*.whl
	.venv/bin/auditwheel show dist/*_$(1).whl | tee build/dist/$(1)/show.txt
	tr -s ' \n' '  ' <build/dist/$(1)/show.txt | grep -q 'following platform tag: "manylinux_2_17_$(1)"'

endef

dist: .venv/.installed $(ZIG) $(ARM64_PYTHON)/sysroot/usr/bin/python3.13 ## the sdist, and manylinux_2_17 wheels for x86_64 and aarch64, into dist/
	tools/apt_need.sh llvm
	$(VENV_PIP) --group dist
	rm -rf dist build/dist
	$(PY) -m build --sdist --outdir build/dist .
	$(foreach arch,$(WHEEL_ARCHES),$(call build_wheel,$(arch)))
	cp build/dist/*.tar.gz dist/

$(ZIG): | .venv/.installed
	rm -rf $(ZIG_HOME).partial
	$(PY) -m pip install -q --target $(ZIG_HOME).partial $(ZIG_PIN)
	rm -rf $(ZIG_HOME) && mv $(ZIG_HOME).partial $(ZIG_HOME)

$(ARM64_PYTHON)/sysroot/usr/bin/python3.13: tools/arm64_python.sh
	tools/arm64_python.sh $(ARM64_PYTHON)

# Each wheel is installed outside the tree and runs the suite from there. The x86_64 one runs the
# tests of the modules in a fresh venv (the tests marked python, of the package's Python code,
# which the wheel carries as it is, ran in make test), and must pick the kernel set that the build of this machine's compiler
# (.venv) picks on this CPU. The aarch64 one runs in Debian's arm64 CPython under qemu-user, in
# one process: the tests of the modules, less those that start another interpreter ("spawns":
# under qemu-user the interpreter cannot start one), the leak test, which calls every function
# thousands of times (10 minutes under qemu, for code that no kernel set changes), and the
# property test against the standard library, whose strategy for UTF-8 text takes 80 s to set up
# there (the tests of every byte value and length stand for it), and the test of a bad byte in
# every position of long texts (40 s there; the kernel test, run under qemu just before, puts
# those bytes in every position of the NEON kernels' texts, and the binding around the kernels
# is the x86_64 wheel's); and it must
# pick NEON; it is installed into a folder named site-packages, as pip's own are (dill pickles a
# module that it finds elsewhere by value). Its asserts are left plain: pytest would otherwise
# rewrite the asserts of every module of hypothesis, a plugin, at each start, which takes two
# minutes under qemu (the same tests run rewritten on x86_64). First the kernel test runs as the
# wheels' compiler builds it, for each architecture.
ARM64_SYSROOT := $(CURDIR)/$(ARM64_PYTHON)/sysroot
ARM64_RUN := qemu-aarch64 -L $(ARM64_SYSROOT) $(ARM64_SYSROOT)/usr/bin/python3.13
KERNEL_SET := -c 'from hexpickle.text import _unhex; print(_unhex.kernel_set())'
test-wheel: dist ## the module tests against each wheel, installed outside the tree: x86_64 here, aarch64 under qemu
	tools/apt_need.sh qemu-user
	$(foreach arch,$(WHEEL_ARCHES),$(ZIG) c++ -target $(arch)-linux-gnu.$(ZIG_GLIBC) $(KERNEL_FLAGS) \
		-o build/dist/kernels_test_$(arch) tests/kernels_test.cpp$(newline))
	build/dist/kernels_test_x86_64
	qemu-aarch64 -L $(ARM64_SYSROOT) build/dist/kernels_test_aarch64
	@work=$$(mktemp -d) && trap 'rm -rf "$$work"' EXIT && \
	"$$(tools/find_python313.sh)" -m venv --upgrade-deps "$$work/venv" && \
	"$$work/venv/bin/python" -m pip install -q dist/*_x86_64.whl && \
	"$$work/venv/bin/python" -m pip install -q --group "$(CURDIR)/pyproject.toml:test" && \
	wheel=$$(cd "$$work" && venv/bin/python $(KERNEL_SET)) && native=$$($(PY) $(KERNEL_SET)) && \
	echo "== x86_64 wheel: kernel set $$wheel; the build of this machine's compiler: $$native" && \
	test "$$wheel" = "$$native" && \
	cd "$$work" && "$$work/venv/bin/pytest" -c "$(CURDIR)/pyproject.toml" --rootdir "$(CURDIR)" $(MODULE_TESTS) \
		$(addprefix $(CURDIR)/,$(MODULE_TEST_FILES))
	@work=$$(mktemp -d) && trap 'rm -rf "$$work"' EXIT && \
	$(PY) -m pip install -q --target "$$work/site-packages" --platform manylinux2014_aarch64 \
		--python-version 3.13 --implementation cp --abi cp313 --only-binary=:all: \
		dist/*_aarch64.whl --group pyproject.toml:test && \
	wheel=$$(cd "$$work" && PYTHONPATH="$$work/site-packages" $(ARM64_RUN) $(KERNEL_SET)) && \
	echo "== aarch64 wheel under qemu: kernel set $$wheel" && test "$$wheel" = neon && \
	cd "$$work" && PYTHONPATH="$$work/site-packages" $(ARM64_RUN) -m pytest -p no:cacheprovider --hypothesis-profile=emulated \
		-c "$(CURDIR)/pyproject.toml" --rootdir "$(CURDIR)" -m "not python and not spawns" --assert=plain \
		-k "not test_no_reference_or_memory_is_leaked and not agree_with_the_standard_library and not bad_bytes_anywhere_in_long_texts" \
		$(addprefix $(CURDIR)/,$(MODULE_TEST_FILES))

bench: .venv/.installed ## throughput and memory figures (hexpickle bench), picture in build/
	$(VENV_PIP) --group plot
	$(PY) -m hexpickle bench --plot build/benchmark.png

bench-plot: .venv/.installed ## as bench, redrawing the repository's picture docs/benchmark.png
	$(VENV_PIP) --group plot
	$(PY) -m hexpickle bench --plot docs/benchmark.png

bench-kernels: build/kernels_bench ## GB/s of each kernel set and size, next to memcpy
	build/kernels_bench

bench-describe: .venv/.installed ## time and memory of describe on large and hostile pickles
	$(PY) benchmarks/describe_bench.py

bench-cli: .venv/.installed ## time of hexpickle check and show on a 100 MB line, hex or not
	$(PY) benchmarks/cli_bench.py

bench-integrations: .venv/.installed ## reading 10,000 rows through HexPickleType against PickleType
	$(VENV_PIP) --group integrations
	$(PY) benchmarks/integrations_bench.py

clean: ## remove builds, venvs and dist/
	rm -rf build dist .venv .venv-*

build/kernels_test: tests/kernels_test.cpp src/hexpickle/text/hex_kernels.h
	@mkdir -p build
	$(CXX) $(KERNEL_FLAGS) -o $@ $<

build/kernels_test_asan: tests/kernels_test.cpp src/hexpickle/text/hex_kernels.h
	@mkdir -p build
	$(CXX) $(KERNEL_FLAGS) -g -fsanitize=address,undefined -fno-sanitize-recover=all \
		-fno-omit-frame-pointer -o $@ $<

build/pickle_walk_test: tests/pickle_walk_test.cpp src/hexpickle/text/pickle_walk.h src/hexpickle/text/pickle_plan.h src/hexpickle/text/plan_shape.h
	@mkdir -p build
	$(CXX) $(KERNEL_FLAGS) -g -fsanitize=address,undefined -fno-sanitize-recover=all \
		-fno-omit-frame-pointer -o $@ $<

build/kernels_bench: benchmarks/kernels_bench.cpp src/hexpickle/text/hex_kernels.h
	@mkdir -p build
	$(CXX) $(KERNEL_FLAGS) -o $@ $<

# Any virtual environment with the package installed: .venv, and variants .venv-NAME built with
# BUILD_OPTIONS_NAME, where a kernel set's name builds only that set; each has its own build folder.
BUILD_OPTIONS_asan := -Ccmake.build-type=RelWithDebInfo -Ccmake.define.HEXPICKLE_SANITIZE=ON
BUILD_OPTIONS_fuzz := -Ccmake.define.HEXPICKLE_FUZZ=ON
BUILD_ENV_fuzz := CC=clang CXX=clang++
variant = $(patsubst .venv-%,%,$(filter .venv-%,$(1)))
build_options = $(if $(call variant,$(1)),$(or $(BUILD_OPTIONS_$(call variant,$(1))),\
	-Ccmake.define.HEXPICKLE_KERNELS=$(call variant,$(1))))

%/.installed: $(PACKAGE_SOURCES)
	@test -x $*/bin/python || { python=$$(tools/find_python313.sh) && \
		echo "creating $* with $$python" && "$$python" -m venv --upgrade-deps $*; }
	$(if $(BUILD_ENV_$(call variant,$*)),tools/apt_need.sh clang libclang-rt-14-dev)
	$(BUILD_ENV_$(call variant,$*)) $*/bin/python -m pip install -q . -Cbuild-dir=build/$* $(call build_options,$*)
	$*/bin/python -m pip install -q --group test
	touch $@
