import tempfile

import pytest

import _windowmill


@pytest.fixture(scope="session", autouse=True)
def private_temp_folder(tmp_path_factory):
    """TMPDIR of this run alone, for the run and every process it starts: the
    writers' wait queue and the ops' other temporary folders go there, not
    into the machine's /tmp, where another run's may be at the same time."""
    folder = tmp_path_factory.mktemp("tmpdir")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TMPDIR", str(folder))
        patch.setattr(tempfile, "tempdir", None)  # gettempdir() looks again
        yield folder


@pytest.fixture(autouse=True)
def empty_fifo_registry():
    # The windows belong to the process, not to a test: start every test empty.
    _windowmill.reset_all_fifos()
    yield
    _windowmill.reset_all_fifos()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "lake: needs the DuckLake catalog server (PostgreSQL, started for the session)")
    config.addinivalue_line(
        "markers", "s3: needs the S3-compatible object store (SeaweedFS, started for the session)")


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


@pytest.fixture(scope="session")
def object_store():
    from lake_support import running_object_store, start_object_store, stop_object_store

    given = running_object_store()
    if given is not None:
        yield given
        return
    server = start_object_store()
    try:
        yield server
    finally:
        stop_object_store(server)


@pytest.fixture
def s3_lake(catalog, object_store, monkeypatch):
    """A new, empty lake whose data lives in the object store, with the
    store's credentials in this process's environment."""
    from lake_support import LakeUnderTest

    for name, value in object_store.credentials.items():
        monkeypatch.setenv(name, value)
    database = catalog.new_database("s3lake")
    return LakeUnderTest(catalog, database, object_store.data_path(database))


_figures = []


@pytest.fixture
def figures(request):
    """Adds a line to the figures printed after the run (the source of
    docs/reliability.md). They travel with the test's report, so that a run
    in several processes (pytest-xdist) prints them too."""
    return lambda text: request.node.user_properties.append(("figure", f"{request.node.name}: {text}"))


def pytest_runtest_logreport(report):
    if report.when == "call":
        _figures.extend(text for key, text in report.user_properties if key == "figure")


def pytest_terminal_summary(terminalreporter):
    if _figures:
        terminalreporter.section("reliability figures")
        for line in _figures:
            terminalreporter.write_line(line)
