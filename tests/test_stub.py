"""The type stubs describe the modules as they are at run time.

pybind11 functions carry no inspectable signature, so mypy's stubtest sees names only; this test
compares each stub's parameter names and docstrings with the module's help texts.
"""

import ast
import importlib
import importlib.resources

import pytest


@pytest.mark.parametrize(
    ("module", "functions"),
    [("hex", ["encode", "decode", "valid"]), ("_unhex", ["unhex", "kernel_set"])],
)
def test_stub_matches_the_help_texts(module, functions):
    extension = importlib.import_module(f"hexpickle.text.{module}")
    stub = ast.parse(importlib.resources.files("hexpickle.text").joinpath(f"{module}.pyi").read_text())
    defined = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert list(defined) == functions
    for name, node in defined.items():
        signature, _, docstring = getattr(extension, name).__doc__.splitlines()
        parameters = [arg.arg for arg in node.args.args]
        assert len(parameters) <= 1
        assert signature.startswith(f"{name}({parameters[0]}: " if parameters else f"{name}() -> ")
        assert ast.get_docstring(node) == docstring


def test_the_package_is_typed():
    assert importlib.resources.files("hexpickle").joinpath("py.typed").is_file()
