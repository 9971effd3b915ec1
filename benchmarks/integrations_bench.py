"""Reading rows through HexPickleType, against reading them through SQLAlchemy's PickleType.

Each case fills two tables of an in-memory SQLite database with the same 10,000 values: one
column a PickleType (the standard library's pickle, whose unpickler loads anything), one a
HexPickleType allowing the value's class. "raw" reads the stored text of the HexPickleType
column without loading it (the database's and SQLAlchemy's share of the time), and "decode"
calls hexpickle.restricted.decode on those texts, without SQLAlchemy (the loading's share). Each
time is the best of several reads of all rows with
`connection.execute(select(column)).scalars().all()`; "ratio" is HexPickleType's time over
PickleType's.

usage: python benchmarks/integrations_bench.py   (make bench-integrations)
"""

import datetime
import sys
import timeit
from functools import partial
from pathlib import Path

from sqlalchemy import Column, Integer, MetaData, PickleType, Table, Text, create_engine, insert, select

from hexpickle.bench import cpu_model
from hexpickle.restricted import decode
from hexpickle.sqlalchemy import HexPickleType

sys.path.insert(0, str(Path(__file__).parents[1] / "tests" / "readme_app"))
from myapp.models import Session

ROWS = 10_000
REPEATS = 7

# name: (the value of every row, what the HexPickleType column allows)
CASES = {
    "settings": ({"theme": "dark", "sizes": [8, 13, 21]}, []),
    "session": (Session("ada", datetime.datetime(2026, 12, 24, 18, 0), {"admin"}), [Session]),
    "numbers": (list(range(1_000)), []),
}


def best(connection, column) -> float:
    statement = select(column)
    connection.execute(statement).scalars().all()  # compiled and cached
    return min(timeit.repeat(lambda: connection.execute(statement).scalars().all(), number=1, repeat=REPEATS))


def decode_all(texts: list[str], allow: list[type]) -> None:
    for text in texts:
        decode(text, allow=allow)


def main() -> None:
    print(f"{ROWS} rows read through each column, best of {REPEATS}; CPU: {cpu_model()}")
    print(
        f"{'value':<10} {'PickleType':>11} {'HexPickleType':>14} {'raw text':>9} {'decode':>10} {'ratio':>6}"
    )
    engine = create_engine("sqlite://")
    for name, (value, allow) in CASES.items():
        metadata = MetaData()
        pickled = Table(
            f"{name}_pickle", metadata, Column("id", Integer, primary_key=True), Column("v", PickleType)
        )
        hexed = Table(
            f"{name}_hex",
            metadata,
            Column("id", Integer, primary_key=True),
            Column("v", HexPickleType(allow=allow)),
        )
        raw = Table(f"{name}_hex", MetaData(), Column("v", Text))
        metadata.create_all(engine)
        with engine.begin() as connection:
            connection.execute(insert(pickled), [{"v": value}] * ROWS)
            connection.execute(insert(hexed), [{"v": value}] * ROWS)
        with engine.connect() as connection:
            assert connection.execute(select(hexed.c.v)).scalars().first() == value
            plain, ours, text = (best(connection, column) for column in (pickled.c.v, hexed.c.v, raw.c.v))
            texts = connection.execute(select(raw.c.v)).scalars().all()
        alone = min(timeit.repeat(partial(decode_all, texts, allow), number=1, repeat=REPEATS))
        print(
            f"{name:<10} {plain * 1e3:>8.1f} ms {ours * 1e3:>11.1f} ms {text * 1e3:>6.1f} ms"
            f" {alone * 1e3:>7.1f} ms {ours / plain:>6.2f}"
        )


if __name__ == "__main__":
    main()
