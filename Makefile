# korvantis: build, test and demo from a fresh machine.
#   make test    create .venv, build and install the package (non-editable), run pytest
#   make demo    serve the reference simulator and drive it from a client
#   make bench   run the benchmarks in bench/
#   make matrix  build and test on every CPython 3.8-3.13 found, newest dependencies
#                (PYS="3.8 3.12" or PYS="oldest newest" picks versions; 3.8:lowest
#                takes the lower bounds of constraints/lowest.txt instead)
#   make matrix-ends  the lower bounds on the oldest CPython found (gymnasium
#                0.29), the newest dependencies on the oldest (gymnasium 1.1 on
#                3.8 and 3.9) and on the newest (the newest gymnasium 1.x)
#   make sanitize  build with AddressSanitizer + UBSan into .venv-asan and run
#                the tests under them
#
# .venv gets the exact versions of constraints/ci.txt; the package itself
# declares ranges (pyproject.toml). The package is rebuilt only when a file
# under src/, CMakeLists.txt or pyproject.toml changed.

PYTHON      ?= python3
VENV        ?= .venv
BUILD_DIR   ?= build
CONSTRAINTS ?= constraints/ci.txt
PY          := $(VENV)/bin/python
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

# What builds the package (its [build-system] requirements, plus CMake and Ninja).
BUILD_DEPS := scikit-build-core==0.11.6 nanobind==2.9.2 grpcio-tools==1.66.2 cmake==4.5.1 ninja==1.13.2
SOURCES    := $(shell find src -name __pycache__ -prune -o -type f -print) CMakeLists.txt pyproject.toml

# Run a command with its output captured; show it only when the command fails.
QUIET := sh -c 'log=$$(mktemp) && "$$@" >"$$log" 2>&1; rc=$$?; [ $$rc = 0 ] || cat "$$log"; rm -f "$$log"; exit $$rc' quiet

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all venv install test sanitize demo bench stubs matrix matrix-ends clean

all: install

$(VENV)/.stamp: Makefile $(CONSTRAINTS)
	@echo "Setting up $(VENV) ($$($(PYTHON) -c 'import platform; print("Python", platform.python_version())')): build tools, then korvantis built from src/ with its dependencies$(if $(CONSTRAINTS), at the versions of $(CONSTRAINTS)); pip output is shown only on failure"
	@$(QUIET) $(PYTHON) -m venv $(VENV)
	@$(QUIET) $(PY) -m pip install -q --upgrade "pip<26"
	@$(QUIET) $(PY) -m pip install -q $(BUILD_DEPS)
	@touch $@ $(VENV)/.announced

venv: $(VENV)/.stamp

# Non-editable install, so the tests see exactly what users get. The build
# directory persists between runs, so a rebuild only compiles what changed.
$(VENV)/.installed: $(VENV)/.stamp $(SOURCES)
	@[ -e $(VENV)/.announced ] || echo "Rebuilding korvantis into $(VENV) (sources changed)"
	@rm -f $(VENV)/.announced
	@$(QUIET) $(PY) -m pip install -q --no-build-isolation $(if $(CONSTRAINTS),-c $(CONSTRAINTS)) \
	    $(PIP_ARGS) -C build-dir=$(BUILD_DIR) ".[test]"
	@touch $@

install: $(VENV)/.installed

test: install
	$(PY) -X dev -m pytest $(PYTEST_ARGS)

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own venv and build directory, and the suite run under them: the
# sanitizer runtime and libstdc++ preloaded into the (uninstrumented)
# interpreter, Python's allocator off so that ASan sees every block, leak
# detection off (the interpreter keeps much of its memory until exit). The
# deep-recursion tests run a second time with ASan's fake stack on, where
# frames live off the thread's stack. Reports go to files (pytest captures
# standard error, and child processes' output is often checked, not shown):
# any report fails the target and is printed.
SAN_VENV      ?= .venv-asan
SAN_BUILD_DIR ?= build-asan
SAN_PY        := $(SAN_VENV)/bin/python
SAN_REPORTS   := $(CURDIR)/$(SAN_BUILD_DIR)/reports
SAN_PRELOAD    = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
SAN_ENV        = LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
                 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORTS)/ubsan
SAN_ASAN       = detect_leaks=0:abort_on_error=1:log_path=$(SAN_REPORTS)/asan
SAN_DEEP_TESTS = tests/value/test_hostile.py tests/space/test_hostile.py tests/native/test_stack_guard.py

sanitize:
	$(MAKE) venv VENV=$(SAN_VENV)
	$(SAN_PY) -m pip install --no-build-isolation --progress-bar off $(if $(CONSTRAINTS),-c $(CONSTRAINTS)) \
	    -C build-dir=$(SAN_BUILD_DIR) -C cmake.define.KV_SANITIZE=ON \
	    -C cmake.build-type=RelWithDebInfo ".[test]"
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	status=0; \
	$(SAN_ENV) ASAN_OPTIONS=$(SAN_ASAN) $(SAN_PY) -X dev -m pytest $(PYTEST_ARGS) || status=1; \
	$(SAN_ENV) ASAN_OPTIONS=$(SAN_ASAN):detect_stack_use_after_return=1 \
	    $(SAN_PY) -X dev -m pytest -q $(SAN_DEEP_TESTS) || status=1; \
	if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then \
	    cat $(SAN_REPORTS)/*; echo "sanitizer reports in $(SAN_REPORTS)"; status=1; fi; \
	exit $$status

demo: install
	$(PY) -m korvantis.demo

bench: install
	for b in bench/*.py; do $(PY) $$b || exit 1; done

# Rewrite the type stubs (src/korvantis/**.pyi) from the installed modules'
# declared signatures; the test suite fails while they are out of step.
stubs: install
	$(PY) tools/stubgen.py

# Each version in its own .venv-3.X and build-3.X (-lowest for the lower
# bounds); one summary line per version.
PYS ?= 3.8 3.9 3.10 3.11 3.12 3.13
matrix:
	@JOBS=$(JOBS) bash tools/matrix $(PYS)

matrix-ends:
	@JOBS=$(JOBS) bash tools/matrix oldest:lowest oldest newest

clean:
	rm -rf $(BUILD_DIR) $(VENV) build-* .venv-*
