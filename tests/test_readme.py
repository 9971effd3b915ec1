"""The README's Python examples run, in order, in one namespace."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def test_readme_examples_run():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.DOTALL)
    assert len(blocks) >= 3
    namespace = {"__name__": "readme"}
    for block in blocks:
        exec(compile(block, str(README), "exec"), namespace)


def test_readme_development_table_is_make_help():
    makefile = README.with_name("Makefile").read_text()
    targets = re.findall(r"^([a-z][a-z0-9-]*):.*## (.*)$", makefile, flags=re.MULTILINE)
    rows = re.findall(r"^\| `make ([a-z0-9-]+)` \| (.*) \|$", README.read_text(), flags=re.MULTILINE)
    assert rows == targets
