"""hexpickle.django.HexPickleField in an app of its own, migrated on SQLite and on a PostgreSQL
server of the test session's own: migrations, values, NULL and lookups, dumpdata and loaddata,
forms, and a row changed behind the app's back refused with nothing run (watched in a child
process)."""

import os
import sys
import textwrap
from pathlib import Path

import pytest

django = pytest.importorskip("django")

import postgres  # noqa: E402
import stored_rows  # noqa: E402
from stored_rows import ALLOW, TAMPERED, VALUES  # noqa: E402

from hexpickle.restricted import decode  # noqa: E402
from hexpickle.text import hex as hexcodec  # noqa: E402

pytestmark = pytest.mark.python

APP = "hexpickle_test_app"
MODELS = """
from django.db import models
from stored_rows import ALLOW

from hexpickle.django import HexPickleField


class Visit(models.Model):
    name = models.CharField(max_length=40, unique=True)
    state = HexPickleField(allow=ALLOW, null=True)
"""
COLUMN = f"{APP}.Visit.state"
WRITTEN = (
    "hexpickle.django.HexPickleField(allow=['ipaddress.IPv4Address', 'myapp.models.Session'], null=True)"
)


@pytest.fixture(scope="session")
def project(tmp_path_factory, request):
    """A Django project in a temporary folder: the app (models, migrations made by makemigrations)
    and a settings module with a SQLite database and, where the session has a PostgreSQL server,
    a database on it; both migrated. Gives the folder."""
    folder = tmp_path_factory.mktemp("django")
    (folder / APP / "migrations").mkdir(parents=True)
    (folder / APP / "__init__.py").write_text("")
    (folder / APP / "migrations" / "__init__.py").write_text("")
    (folder / APP / "models.py").write_text(MODELS)
    databases = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": str(folder / "app.db")}}
    try:
        socket = request.getfixturevalue("postgres")
    except pytest.skip.Exception:
        socket = None
    if socket is not None:
        postgres.create_database(socket, "django_tests")
        databases["postgres"] = {
            "ENGINE": "django.db.backends.postgresql",
            "NAME": "django_tests",
            "USER": "postgres",
            "HOST": str(socket),
        }
    (folder / "settings.py").write_text(
        f"DATABASES = {databases!r}\nINSTALLED_APPS = [{APP!r}]\nUSE_TZ = True\n"
        "DEFAULT_AUTO_FIELD = 'django.db.models.BigAutoField'\n"
    )
    sys.path.insert(0, str(folder))
    os.environ["DJANGO_SETTINGS_MODULE"] = "settings"
    django.setup()
    from django.core.management import call_command

    call_command("makemigrations", APP, verbosity=0)
    for alias in databases:
        call_command("migrate", database=alias, verbosity=0)
    return folder


@pytest.fixture(params=["default", "postgres"])
def alias(request, project):
    """A database with the app's tables, emptied."""
    from django.conf import settings

    if request.param not in settings.DATABASES:
        pytest.skip("no PostgreSQL server in this session")
    visit().objects.using(request.param).all().delete()
    return request.param


def visit():
    from hexpickle_test_app.models import Visit

    return Visit


def stored_text(alias, name):
    from django.db import connections

    with connections[alias].cursor() as cursor:
        cursor.execute("select state from hexpickle_test_app_visit where name = %s", [name])
        return cursor.fetchone()[0]


def test_makemigrations_writes_allow_by_name_and_sees_no_change(project):
    from django.core.management import call_command

    (migration,) = (project / APP / "migrations").glob("0001_*.py")
    assert WRITTEN in migration.read_text()
    call_command("makemigrations", "--check", "--dry-run", verbosity=0)  # SystemExit(1) on changes


@pytest.mark.parametrize(
    ("given", "written"),
    [
        ({}, {}),
        ({"allow": [stored_rows.Session, "a.B"]}, {"allow": ["a.B", "myapp.models.Session"]}),
        ({"editable": True, "null": True}, {"editable": True, "null": True}),
        ({"editable": False}, {}),
    ],
)
def test_deconstruct_gives_what_rebuilds_the_field(project, given, written):
    from hexpickle.django import HexPickleField

    field = HexPickleField(**given)
    _, path, args, kwargs = field.deconstruct()
    assert (path, args, kwargs) == ("hexpickle.django.HexPickleField", [], written)
    rebuilt = HexPickleField(*args, **kwargs)
    assert (rebuilt.allow, rebuilt.editable, rebuilt.null) == (field.allow, field.editable, field.null)


@pytest.mark.parametrize("name", VALUES)
def test_values_round_trip_as_hex_text(alias, name):
    visit().objects.using(alias).create(name=name, state=VALUES[name])
    loaded = visit().objects.using(alias).get(name=name).state
    assert loaded == VALUES[name]
    assert type(loaded) is type(VALUES[name])
    stored = stored_text(alias, name)
    assert hexcodec.valid(stored)
    assert stored == stored.lower()
    assert decode(stored, allow=ALLOW) == VALUES[name]


def test_none_is_null_and_the_lookups_compare_stored_text(alias):
    from django.core.exceptions import FieldError

    objects = visit().objects.using(alias)
    for name in ("session", "settings", "pair"):
        objects.create(name=name, state=VALUES[name])
    objects.create(name="none", state=None)
    assert stored_text(alias, "none") is None

    def names(**lookup):
        return sorted(objects.filter(**lookup).values_list("name", flat=True))

    assert names(state__isnull=True) == names(state=None) == ["none"]
    assert names(state__isnull=False) == ["pair", "session", "settings"]
    assert names(state=VALUES["settings"]) == ["settings"]
    assert names(state__in=[VALUES["pair"], VALUES["settings"], "absent"]) == ["pair", "settings"]
    assert objects.filter(name="pair").values_list("state", flat=True).get() == VALUES["pair"]
    for lookup in ("state__contains", "state__gt", "state__startswith", "state__iexact"):
        with pytest.raises(FieldError, match="Unsupported lookup"):
            names(**{lookup: "8004"})


@pytest.mark.parametrize("form", ["json", "xml"])
def test_dumpdata_and_loaddata_round_trip_the_values(alias, form, tmp_path):
    from django.core.management import call_command

    saved = {**VALUES, "none": None}
    for name, value in saved.items():
        visit().objects.using(alias).create(name=name, state=value)
    dump = tmp_path / f"visits.{form}"
    call_command("dumpdata", APP, format=form, output=str(dump), database=alias, verbosity=0)
    visit().objects.using(alias).all().delete()
    call_command("loaddata", str(dump), database=alias, verbosity=0)
    loaded = {row.name: row.state for row in visit().objects.using(alias).all()}
    assert loaded == saved
    assert {name: type(value) for name, value in loaded.items()} == {
        name: type(value) for name, value in saved.items()
    }


def test_the_field_is_left_out_of_forms_and_full_clean_keeps_the_value(project):
    from django.forms import modelform_factory

    assert list(modelform_factory(visit(), fields="__all__")().fields) == ["name"]
    row = visit()(name="x", state=VALUES["hex-text"])
    row.full_clean()
    assert row.state == VALUES["hex-text"]


def test_a_tampered_row_is_refused_with_nothing_run(alias, project, run_python, tmp_path, monkeypatch):
    from django.db import connections

    for name in [*TAMPERED, "ok"]:
        visit().objects.using(alias).create(name=name, state="harmless")
    with connections[alias].cursor() as cursor:  # behind the app's back
        for name, (hostile, _) in TAMPERED.items():
            cursor.execute("update hexpickle_test_app_visit set state = %s where name = %s", [hostile, name])
    connections[alias].close()
    monkeypatch.chdir(tmp_path)
    output = run_python(
        textwrap.dedent(
            f"""
            import sys
            sys.path[:0] = {[str(project), str(Path(__file__).parent)]!r}
            import django, stored_rows
            django.setup()
            from hexpickle_test_app.models import Visit

            def read(name):
                return Visit.objects.using({alias!r}).get(name=name).state

            assert read("ok") == "harmless"  # the query compiled, the driver's first round done
            stored_rows.watch(read)
            """
        ),
        DJANGO_SETTINGS_MODULE="settings",
    )
    stored_rows.check_report(output, COLUMN, tmp_path)
