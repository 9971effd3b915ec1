"""describe against the real decode in a child process (see oracle.py): the corpus, then mutants."""

import oracle
import pytest

pytestmark = pytest.mark.python

MUTANTS = 2000


@pytest.fixture(scope="module")
def corpus():
    pickles = oracle.corpus()
    allowed = oracle.allowed_names(pickles)
    return pickles, allowed, oracle.importable_modules(allowed, pickles)


def test_describe_names_all_that_decode_looks_up_in_the_corpus(corpus):
    pickles, allowed, importable = corpus
    assert oracle.check(pickles, allowed, importable) == []


# A mutant's STRING with a bad escape warns as it would in decode: the text's, not the test's.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_and_in_its_mutants(corpus):
    pickles, allowed, importable = corpus
    assert oracle.check(oracle.mutants(pickles, MUTANTS, seed=0), allowed, importable) == []


def test_the_oracle_sees_what_a_dry_run_that_misses_renames_would_miss(corpus, monkeypatch):
    # The oracle itself, checked: a describe that reports names as spelled must fail it.
    from hexpickle.describe import _unpicklers

    pickles, allowed, importable = corpus
    monkeypatch.setattr(_unpicklers, "decode_name", lambda module, name, protocol: f"{module}.{name}")
    faults = oracle.check({"python2-commands": pickles["python2-commands"]}, allowed, importable)
    assert faults
    assert "decode imported subprocess" in faults[0]
