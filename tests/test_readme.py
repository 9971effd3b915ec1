"""The README's Python examples run, in order, in one namespace, and so do those of the docs it
sends readers to; the tables and files they show are the real ones."""

import importlib.util
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
# The application module of the README's walkthrough, importable for its examples.
APP = Path(__file__).with_name("readme_app")


def test_readme_examples_run(monkeypatch):
    monkeypatch.syspath_prepend(str(APP))
    # A fresh myapp: dill pickles by reference only a class that importing its module finds.
    for name in [name for name in sys.modules if name.partition(".")[0] == "myapp"]:
        monkeypatch.delitem(sys.modules, name)
    namespace = {"__name__": "readme"}
    pages = ("describe.md", "restricted.md", "integrations.md")
    for page in (README, *(ROOT / "docs" / name for name in pages)):
        blocks = re.findall(r"```python\n(.*?)```", page.read_text(), flags=re.DOTALL)
        assert blocks, page
        # The examples of an optional library run where it is installed (make test-integrations),
        # in a copy of the namespace for each page: the lambdas of the other examples, whose
        # module cannot be imported, are pickled with the whole namespace, where an engine cannot go.
        optional = None
        for block in blocks:
            libraries = re.findall(r"^(?:from|import) (sqlalchemy|django)\b", block, flags=re.MULTILINE)
            if not libraries:
                exec(compile(block, str(page), "exec"), namespace)
            elif all(importlib.util.find_spec(library) for library in libraries):
                optional = dict(namespace) if optional is None else optional
                exec(compile(block, str(page), "exec"), optional)


def test_the_walkthroughs_module_is_the_one_the_examples_import():
    shown = re.search(r"```\n# myapp/models.py\n(.*?)```", README.read_text(), flags=re.DOTALL)
    assert shown is not None
    assert shown.group(1) == (APP / "myapp" / "models.py").read_text()


def test_development_table_is_make_help():
    makefile = (ROOT / "Makefile").read_text()
    targets = re.findall(r"^([a-z][a-z0-9-]*):.*## (.*)$", makefile, flags=re.MULTILINE)
    page = (ROOT / "docs" / "development.md").read_text()
    rows = re.findall(r"^\| `make ([a-z0-9-]+)` \| (.*) \|$", page, flags=re.MULTILINE)
    assert rows == targets


def test_the_commands_that_run_the_arm64_wheel_by_hand_are_make_test_wheels():
    page = (ROOT / "docs" / "wheels.md").read_text()
    block = re.search(r"## Running the aarch64 wheel by hand\n.*?```sh\n(.*?)```", page, flags=re.DOTALL)
    assert block is not None
    commands = block.group(1).replace("\\\n", " ")
    recipe = (ROOT / "Makefile").read_text().replace("\\\n", " ").replace("$$", "$")
    install = r"pip install -q (--target .*?--group \S+)"
    assert re.search(install, commands).group(1).split() == re.search(install, recipe).group(1).split()
    arm64_python = re.search(r"^ARM64_PYTHON := (\S+)$", recipe, flags=re.MULTILINE).group(1)
    assert f"sysroot=$PWD/{arm64_python}/sysroot\n" in commands
    assert 'qemu-aarch64 -L "$sysroot" "$sysroot/usr/bin/python3.13"' in commands
    for options in ('-m "not python and not spawns"', "--hypothesis-profile=emulated"):
        assert options in commands
        assert options in recipe
