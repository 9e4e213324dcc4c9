# The user's vocabulary: `make demo` runs the example pipeline, `make test`
# runs the test suite. Both set up everything on a fresh machine first
# (virtual environment from CPython 3.13, pinned packages, pinned DuckDB,
# build and install of the modules) and reuse what is already there.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
DUCKDB_DIR := .cache/duckdb-1.4.4
STAMP := $(VENV)/.requirements-installed

.PHONY: all setup build demo test stubs clean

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

# Regenerates the committed type stubs from the built modules.
stubs: build
	for module in _windowmill _ledgerwell runbrook; do \
	  $(VENV)/bin/pybind11-stubgen $$module -o stubs || exit 1; \
	done

clean:
	rm -rf build $(VENV) .pytest_cache
