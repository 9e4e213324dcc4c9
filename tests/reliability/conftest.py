"""Shared pieces of the reliability checks: the hypothesis profiles. (The
figures each run prints at the end, the source of docs/reliability.md, are
gathered by tests/conftest.py.)"""

import os

from hypothesis import HealthCheck, settings

# Derandomized by default so that CI sees the same inputs on every run; the
# "explore" profile draws fresh ones (HYPOTHESIS_PROFILE=explore).
settings.register_profile(
    "ci", derandomize=True, database=None, deadline=None, max_examples=300,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "explore", deadline=None, max_examples=3000,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
