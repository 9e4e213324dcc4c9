import pytest

import _windowmill


@pytest.fixture(autouse=True)
def empty_fifo_registry():
    # The windows belong to the process, not to a test: start every test empty.
    _windowmill.reset_all_fifos()
    yield
    _windowmill.reset_all_fifos()
