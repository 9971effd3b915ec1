"""A PostgreSQL server of the tests' own: Debian's binaries, a data folder in a temporary folder,
a Unix socket only (no TCP), stopped and removed at the end whatever happens.

PostgreSQL refuses to run as root, so a root process runs its commands as the `postgres` user
(whom Debian's package creates). Without the binaries the tests that need a server skip, unless
HEXPICKLE_POSTGRES=require (make test-integrations), where they fail.
"""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

REQUIRED = os.environ.get("HEXPICKLE_POSTGRES") == "require"


def binaries() -> Path | None:
    """The newest of Debian's /usr/lib/postgresql/VERSION/bin, if any."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=lambda path: int(path.split("/")[4]))
    return Path(found[-1]).parent if found else None


@contextmanager
def server() -> Iterator[Path]:
    """A running server; gives the folder of its socket (the host to connect to)."""
    bin_dir = binaries()
    if bin_dir is None:
        raise FileNotFoundError("no /usr/lib/postgresql/*/bin/pg_ctl: apt-get install postgresql")
    as_user: list[str] = []
    folder = Path(tempfile.mkdtemp(prefix="hexpickle-postgres-"))
    if os.geteuid() == 0:
        as_user = ["runuser", "-u", "postgres", "--"]
        user = pwd.getpwnam("postgres")
        os.chown(folder, user.pw_uid, user.pw_gid)
    data, socket = folder / "data", folder
    try:
        subprocess.run(
            [*as_user, bin_dir / "initdb", "-D", data, "-U", "postgres", "-A", "trust", "--no-sync"],
            check=True,
            capture_output=True,
        )
        options = f"-k {socket} -c listen_addresses='' -c fsync=off"
        subprocess.run(
            [*as_user, bin_dir / "pg_ctl", "-D", data, "-o", options, "-l", folder / "log", "-w", "start"],
            check=True,
            capture_output=True,
        )
        try:
            yield socket
        finally:
            subprocess.run(
                [*as_user, bin_dir / "pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"],
                capture_output=True,
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def create_database(socket: Path, name: str) -> None:
    import psycopg

    with psycopg.connect(host=str(socket), user="postgres", dbname="postgres", autocommit=True) as connection:
        connection.execute(f'DROP DATABASE IF EXISTS "{name}"')
        connection.execute(f'CREATE DATABASE "{name}"')
