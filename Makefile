# The user's vocabulary: `make demo` runs the example pipeline, `make test`
# runs the test suite, `make bench` measures the modules against the tools
# users would pick instead (`make bench-quick`, or `make bench ARGS=--quick`,
# is a smoke run under a minute). Each sets up everything on a fresh machine first
# (virtual environment from CPython 3.13, pinned packages, pinned DuckDB,
# build and install of the modules) and reuses what is already there.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
DUCKDB_DIR := .cache/duckdb-1.4.4
STAMP := $(VENV)/.requirements-installed
BENCH_STAMP := $(VENV)/.bench-requirements-installed
PROBE_DIR := build/bench-probe

.PHONY: all setup build demo test stubs bench bench-quick bench-probe clean

all: test

$(VENV)/bin/python:
	python=$$(scripts/find_python.sh) && "$$python" -m venv $(VENV)

$(STAMP): requirements-dev.txt | $(VENV)/bin/python
	$(PY) -m pip install --disable-pip-version-check -q -r requirements-dev.txt
	touch $@

$(DUCKDB_DIR)/.verified:
	scripts/fetch_duckdb.sh $(DUCKDB_DIR)

setup: $(STAMP) $(DUCKDB_DIR)/.verified

# pip builds in build/<wheel tag>, so a second build only recompiles what changed.
build: setup
	$(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps .

demo: build
	$(PY) examples/pipeline_demo.py

test: build
	$(PY) -m pytest

$(BENCH_STAMP): requirements-bench.txt | $(VENV)/bin/python
	$(PY) -m pip install --disable-pip-version-check -q -r requirements-bench.txt
	touch $@

# Benchmark-only extensions (limit probes), never part of the installed modules.
bench-probe: build $(BENCH_STAMP)
	cmake -S bench/probe -B $(PROBE_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build $(PROBE_DIR) -j 2

bench: bench-probe
	$(PY) bench/run.py --probe-dir $(PROBE_DIR) $(ARGS)

bench-quick:
	$(MAKE) bench ARGS=--quick

# Regenerates the committed type stubs from the built modules.
stubs: build
	for module in _windowmill _ledgerwell runbrook; do \
	  $(VENV)/bin/pybind11-stubgen $$module -o stubs || exit 1; \
	done

clean:
	rm -rf build $(VENV) .pytest_cache
