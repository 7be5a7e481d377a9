# korvantis: build, test and demo from a fresh machine.
#   make test   create .venv, build and install the package (non-editable), run pytest
#   make demo   serve the reference simulator and drive it from a client
#   make bench  run the benchmarks in bench/

PYTHON    ?= python3
VENV      ?= .venv
BUILD_DIR ?= build
PY        := $(VENV)/bin/python
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

BUILD_DEPS := scikit-build-core==0.11.6 nanobind==2.9.2 grpcio-tools==1.76.0 cmake==4.5.1 ninja==1.13.2

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all venv install test demo bench stubs clean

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
