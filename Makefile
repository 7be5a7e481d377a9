# korvantis: build, test and demo from a fresh machine.
#   make test   create .venv, build and install the package (non-editable), run pytest
#   make demo   serve the reference simulator and drive it from a client
#   make bench  run the benchmarks in bench/
#   make sanitize  build with AddressSanitizer + UBSan into .venv-asan and run
#               the tests under them

PYTHON    ?= python3
VENV      ?= .venv
BUILD_DIR ?= build
PY        := $(VENV)/bin/python
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

BUILD_DEPS := scikit-build-core==0.11.6 nanobind==2.9.2 grpcio-tools==1.76.0 cmake==4.5.1 ninja==1.13.2

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all venv install test sanitize demo bench stubs clean

all: install

$(VENV)/.stamp: pyproject.toml Makefile
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet $(BUILD_DEPS)
	touch $@

venv: $(VENV)/.stamp

# Non-editable install, so the tests see exactly what users get. The build
# directory persists between runs, so a rebuild only compiles what changed.
install: venv
	$(PY) -m pip install --no-build-isolation --progress-bar off \
	    -C build-dir=$(BUILD_DIR) ".[test]"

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
	$(SAN_PY) -m pip install --no-build-isolation --progress-bar off \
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

clean:
	rm -rf $(BUILD_DIR) $(VENV) build-* .venv-*
