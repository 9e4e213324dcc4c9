import pytest

import _windowmill


@pytest.fixture(autouse=True)
def empty_fifo_registry():
    # The windows belong to the process, not to a test: start every test empty.
    _windowmill.reset_all_fifos()
    yield
    _windowmill.reset_all_fifos()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "lake: needs the DuckLake catalog server (PostgreSQL, started for the session)")


@pytest.fixture(scope="session")
def catalog():
    from lake_support import running_catalog, start_catalog, stop_catalog

    given = running_catalog()
    if given is not None:
        yield given
        return
    server = start_catalog()
    try:
        yield server
    finally:
        stop_catalog(server)


@pytest.fixture
def lake(catalog, tmp_path):
    """A new, empty lake: its own catalog database and its own data folder."""
    from lake_support import LakeUnderTest

    return LakeUnderTest(catalog, catalog.new_database(), str(tmp_path / "lake_data"))
