"""hexpickle.sqlalchemy.HexPickleType on SQLite and on a PostgreSQL server of the test session's
own: values round trip, NULL is None, sqlalchemy.ext.mutable tracks changes, and a row changed
behind the app's back is refused with nothing run (watched in a child process)."""

import datetime
import warnings

import pytest

sqlalchemy = pytest.importorskip("sqlalchemy")

import postgres  # noqa: E402
import stored_rows  # noqa: E402
from sqlalchemy import Column, Integer, MetaData, String, Table, Text, insert, select, text, type_coerce  # noqa: E402
from sqlalchemy.ext.mutable import MutableDict  # noqa: E402
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column  # noqa: E402
from stored_rows import ALLOW, TAMPERED, VALUES  # noqa: E402

from hexpickle.restricted import ForbiddenGlobal, decode  # noqa: E402
from hexpickle.sqlalchemy import HexPickleType, RefusedValue  # noqa: E402
from hexpickle.text import hex as hexcodec  # noqa: E402

pytestmark = pytest.mark.python


def rows_table(metadata: MetaData) -> Table:
    """The app's table: a name for each row and its value."""
    return Table(
        "rows",
        metadata,
        Column("name", String(40), primary_key=True),
        Column("value", HexPickleType(allow=ALLOW)),
    )


class Base(DeclarativeBase):
    pass


class Preferences(Base):
    __tablename__ = "preferences"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    chosen: Mapped[dict] = mapped_column(MutableDict.as_mutable(HexPickleType()))


@pytest.fixture(params=["sqlite", "postgresql"])
def url(request, tmp_path):
    """The URL of an empty database: a SQLite file, or a database on the session's server."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'app.db'}"
    socket = request.getfixturevalue("postgres")
    postgres.create_database(socket, "sqlalchemy_tests")
    return f"postgresql+psycopg://postgres@/sqlalchemy_tests?host={socket}"


@pytest.fixture
def engine(url):
    engine = sqlalchemy.create_engine(url)
    yield engine
    engine.dispose()


@pytest.fixture
def rows(engine):
    metadata = MetaData()
    table = rows_table(metadata)
    metadata.create_all(engine)
    return table


@pytest.mark.parametrize("name", VALUES)
def test_values_round_trip_as_hex_text(engine, rows, name):
    value = VALUES[name]
    with engine.begin() as connection:
        connection.execute(insert(rows), {"name": name, "value": value})
    with engine.connect() as connection:
        loaded = connection.execute(select(rows.c.value)).scalar_one()
        stored = connection.execute(text("select value from rows")).scalar_one()
    assert loaded == value
    assert type(loaded) is type(value)
    assert hexcodec.valid(stored)
    assert stored == stored.lower()
    assert decode(stored, allow=ALLOW) == value


def test_none_is_null(engine, rows):
    with engine.begin() as connection:
        connection.execute(insert(rows), [{"name": "none", "value": None}, {"name": "zero", "value": 0}])
    with engine.connect() as connection:
        assert connection.execute(select(rows.c.name).where(rows.c.value.is_(None))).scalars().all() == [
            "none"
        ]
        assert dict(connection.execute(select(rows.c.name, rows.c.value)).all()) == {"none": None, "zero": 0}


def test_a_tampered_row_is_refused_with_nothing_run(engine, rows, url, run_python, tmp_path, monkeypatch):
    with engine.begin() as connection:
        connection.execute(insert(rows), [{"name": name, "value": "harmless"} for name in [*TAMPERED, "ok"]])
        for name, (hostile, _) in TAMPERED.items():  # behind the app's back
            connection.execute(
                text("update rows set value = :text where name = :name"), dict(text=hostile, name=name)
            )
    engine.dispose()
    monkeypatch.chdir(tmp_path)
    output = run_python(
        f"""
        import sys
        sys.path[:0] = {[str(stored_rows.Path(__file__).parent)]!r}
        import sqlalchemy, stored_rows, test_sqlalchemy
        rows = test_sqlalchemy.rows_table(sqlalchemy.MetaData())
        with sqlalchemy.create_engine({url!r}).connect() as connection:
            def read(name):
                statement = sqlalchemy.select(rows.c.value).where(rows.c.name == name)
                return connection.execute(statement).scalar_one()
            assert read("ok") == "harmless"  # the statement compiled, the driver's first round done
            stored_rows.watch(read)
        """
    )
    stored_rows.check_report(output, "rows.value", tmp_path)


def test_a_refusal_names_the_column_and_what_to_allow(engine, rows):
    with engine.begin() as connection:
        connection.execute(insert(rows), {"name": "x", "value": datetime.UTC})
        connection.execute(text("update rows set value = :text"), {"text": hexcodec.encode(Base)})
    with engine.connect() as connection, pytest.raises(RefusedValue) as excinfo:
        connection.execute(select(rows.c.value)).scalar_one()
    error = excinfo.value
    assert isinstance(error, ForbiddenGlobal)
    assert (error.column, error.name) == ("rows.value", f"{__name__}.Base")
    assert str(error).startswith("rows.value holds a value that the column's allow refuses: ")
    assert f"with '{__name__}.Base' in its allow" in str(error)


def test_text_that_is_not_hex_keeps_its_error_and_names_the_column(engine, rows):
    with engine.begin() as connection:
        connection.execute(text("insert into rows (name, value) values ('x', 'not hex')"))
    with engine.connect() as connection, pytest.raises(ValueError) as excinfo:
        connection.execute(select(rows.c.value)).scalar_one()
    assert excinfo.value.__notes__ == ["reading column rows.value"]


def test_mutable_dict_tracks_changes_and_stores_a_plain_dict(engine):
    Base.metadata.create_all(engine)
    with Session(engine) as session:
        session.add(Preferences(id=1, chosen={"theme": "dark"}))
        session.commit()
        preferences = session.get(Preferences, 1)
        preferences.chosen["sizes"] = [8, 13]
        session.commit()
    with Session(engine) as session:
        loaded = session.get(Preferences, 1).chosen
        assert loaded == {"theme": "dark", "sizes": [8, 13]}
        assert isinstance(loaded, MutableDict)
    with engine.connect() as connection:
        stored = connection.execute(text("select chosen from preferences")).scalar_one()
    assert type(decode(stored)) is dict  # loads without allowing SQLAlchemy's classes


def test_statements_that_differ_only_in_allow_do_not_share_a_cache_entry(engine):
    # One compiled statement serves every statement of the same cache key: if allow were not in
    # it, the second select would read with the first one's allow.
    metadata = MetaData()
    raw = Table("raw", metadata, Column("value", Text))
    metadata.create_all(engine)
    with engine.begin() as connection:
        connection.execute(insert(raw), {"value": hexcodec.encode(VALUES["address"])})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # SQLAlchemy warns of a type that is not cache_ok
        with engine.connect() as connection:
            allowed = select(type_coerce(raw.c.value, HexPickleType(allow=ALLOW)))
            assert connection.execute(allowed).scalar_one() == VALUES["address"]
            with pytest.raises(RefusedValue):
                connection.execute(select(type_coerce(raw.c.value, HexPickleType()))).scalar_one()
            assert connection.execute(allowed).scalar_one() == VALUES["address"]


@pytest.mark.parametrize(
    ("allow", "names", "shown"),
    [
        ((), (), "HexPickleType()"),
        (ALLOW, ("ipaddress.IPv4Address", "myapp.models.Session"), None),
        (["b.B", "a.A", "b.B"], ("a.A", "b.B"), "HexPickleType(allow=['a.A', 'b.B'])"),
    ],
)
def test_allow_is_kept_by_name(allow, names, shown):
    column = HexPickleType(allow=allow)
    assert column.allow == names
    assert eval(repr(column), {"HexPickleType": HexPickleType}).allow == names  # as Alembic writes it
    if shown is not None:
        assert repr(column) == shown


@pytest.mark.parametrize("allow", ["myapp.models.Session", [1]])
def test_allow_of_the_wrong_kind_is_a_type_error(allow):
    with pytest.raises(TypeError):
        HexPickleType(allow=allow)


def test_importing_the_package_or_the_codec_imports_neither_library(run_python):
    out = run_python(
        """
        import sys
        import hexpickle, hexpickle.text.hex, hexpickle.restricted
        print(sorted(name for name in sys.modules if name.split(".")[0] in ("sqlalchemy", "django")))
        """
    )
    assert out == "[]\n"


# What turns a PickleType column's bytes into the text that HexPickleType reads, as
# docs/integrations.md gives it for each database.
PICKLE_TO_TEXT = {"sqlite": "lower(hex(state))", "postgresql": "encode(state, 'hex')"}


def test_a_pickle_type_column_moves_by_one_update(engine):
    metadata = MetaData()
    old = Table(
        "jobs", metadata, Column("id", Integer, primary_key=True), Column("state", sqlalchemy.PickleType)
    )
    metadata.create_all(engine)
    values = [VALUES["session"], VALUES["settings"], VALUES["address"], None]
    with engine.begin() as connection:
        connection.execute(
            insert(old), [{"id": number, "state": value} for number, value in enumerate(values)]
        )
        connection.execute(text("alter table jobs add column state_text text"))
        connection.execute(text(f"update jobs set state_text = {PICKLE_TO_TEXT[engine.dialect.name]}"))
        connection.execute(text("update jobs set state_text = null where state is null"))
    new = Table("jobs", MetaData(), Column("id", Integer), Column("state_text", HexPickleType(allow=ALLOW)))
    with engine.connect() as connection:
        assert connection.execute(select(new.c.state_text).order_by(new.c.id)).scalars().all() == values
