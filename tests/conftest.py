import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

from hexpickle._identity_dill import identity_dill

# The oracle's checks, shared by the files of findings, show what they compared when they fail.
pytest.register_assert_rewrite("oracle")


@pytest.fixture
def fake_dill(monkeypatch):
    """A stand-in dill in sys.modules whose dumps and loads hand back their argument.

    With it, encode(data) is data.hex() and decode(text) is bytes.fromhex(text); tests replace
    dumps or loads to return, raise or record what they need.
    """
    module = identity_dill()
    monkeypatch.setitem(sys.modules, "dill", module)
    return module


@pytest.fixture
def extensions():
    """The oracle's extension codes (oracle.EXTENSIONS) registered with copyreg while the test
    runs, as the oracle's child registers them."""
    import oracle

    with oracle.extensions():
        yield


@pytest.fixture
def no_dill(monkeypatch):
    """dill cannot be imported: the import raises ModuleNotFoundError."""
    monkeypatch.setitem(sys.modules, "dill", None)


def _run_python(code, **env):
    """Runs code in a fresh interpreter; returns its stdout, failing on a non-zero exit."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def run_python():
    """run_python(code, **env): code run by a fresh interpreter; its stdout, or the test fails."""
    return _run_python


# Fewer examples for property tests where each costs a thousand times more: under qemu-user
# (make test-wheel's aarch64 run passes --hypothesis-profile=emulated).
settings.register_profile("emulated", max_examples=10, deadline=None)


def pytest_collection_modifyitems(items):
    """Marks the tests that start another interpreter "spawns": make test-wheel leaves them out
    under qemu-user, where the interpreter cannot start another one."""
    for item in items:
        if "run_python" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.spawns)


@pytest.fixture(scope="session")
def postgres():
    """The socket folder of a PostgreSQL server started for this test session (tests/postgres.py);
    skips where there is none to start, unless HEXPICKLE_POSTGRES=require."""
    import postgres as server

    if not server.REQUIRED:
        pytest.importorskip("psycopg")
        if server.binaries() is None:
            pytest.skip("PostgreSQL is not installed (make test-integrations installs it)")
    with server.server() as socket:
        yield socket
