"""The type stubs describe the modules as they are at run time.

pybind11 functions carry no inspectable signature, so mypy's stubtest sees names only; this test
compares each stub's parameter names and docstrings with the module's help texts (a stub's docstring
starts with the help text, and may say more below it).
"""

import ast
import importlib
import importlib.resources

import pytest


@pytest.mark.parametrize(
    ("module", "functions"),
    [
        ("hex", ["encode", "decode", "valid"]),
        ("_unhex", ["unhex", "kernel_set", "largest_memo_index", "weigh", "plan", "shape"]),
    ],
)
def test_stub_matches_the_help_texts(module, functions):
    extension = importlib.import_module(f"hexpickle.text.{module}")
    stub = ast.parse(importlib.resources.files("hexpickle.text").joinpath(f"{module}.pyi").read_text())
    defined = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert list(defined) == functions
    for name, node in defined.items():
        signature, _, docstring = getattr(extension, name).__doc__.splitlines()
        parameters = [arg.arg for arg in node.args.args]
        shown = ", ".join(f"{parameter}: " for parameter in parameters)
        assert signature.startswith(f"{name}({parameters[0]}: " if parameters else f"{name}() -> ")
        assert [part.partition(":")[0] for part in signature[len(name) + 1 :].split(", ")][
            : len(parameters)
        ] == (parameters), shown
        # The stub may say more below the module's own line, for hover help.
        assert ast.get_docstring(node).splitlines()[0] == docstring


def test_decode_help_warns_that_it_runs_code_and_names_the_safe_ways():
    stub = ast.parse(importlib.resources.files("hexpickle.text").joinpath("hex.pyi").read_text())
    (decode,) = (node for node in stub.body if isinstance(node, ast.FunctionDef) and node.name == "decode")
    help_text = " ".join(ast.get_docstring(decode).split())
    assert "runs whatever code the text's pickle carries: decode only texts you trust" in help_text
    for safe_way in ("hexpickle.restricted.decode", "hexpickle show", "hexpickle check"):
        assert safe_way in help_text


def test_the_package_is_typed():
    assert importlib.resources.files("hexpickle").joinpath("py.typed").is_file()
