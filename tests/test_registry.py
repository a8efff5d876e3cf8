"""Every function of every native module has its rows in the module's
registry, bench/cases_<module>.py (a benchmark row, a fuzz entry, a leak row)
and its twin in bench/twins: a function added without them fails here,
naming what it lacks."""

import importlib
import pathlib
import sys
import types

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import run  # noqa: E402


@pytest.mark.parametrize("module", run.MODULES)
def test_every_function_has_its_twin_and_rows(module):
    peers = run.load_peers(module)
    assert run.missing_rows(peers["native"], peers["python"], run.registry(module)) == []


@pytest.mark.parametrize("module", run.MODULES)
def test_fuzz_entries_say_how_each_function_is_driven(module):
    native = run.load_peers(module)["native"]
    for name, how in run.registry(module).FUZZ.items():
        arity = getattr(native, name).__code__.co_argcount
        # a drawn arity is the function's own; a text names the test that drives it instead
        assert how == arity or (isinstance(how, str) and how), (module, name, how)


def test_a_function_without_its_rows_is_named_with_what_it_lacks():
    native = importlib.import_module("zelkor_installer.utils.hallorn")
    module = types.ModuleType(native.__name__)
    vars(module).update(vars(native))

    def added(x):
        pass

    added.__module__ = native.__name__
    module.added = added
    twin = types.SimpleNamespace(**vars(run.load_peers("hallorn")["python"]))
    rows = run.registry("hallorn")
    assert run.missing_rows(module, twin, rows) == [
        "hallorn.added lacks a twin in bench/twins/hallorn.py; "
        "a benchmark row in CASES of bench/cases_hallorn.py; "
        "a FUZZ entry in bench/cases_hallorn.py; a leak row in LEAKS of bench/cases_hallorn.py"
    ]
    twin.added = added
    fuzz_only = types.SimpleNamespace(CASES=rows.CASES, FUZZ={**rows.FUZZ, "added": 1},
                                      LEAKS=rows.LEAKS)
    assert run.missing_rows(module, twin, fuzz_only) == [
        "hallorn.added lacks a benchmark row in CASES of bench/cases_hallorn.py; "
        "a leak row in LEAKS of bench/cases_hallorn.py"
    ]


@pytest.mark.parametrize("module", run.MODULES)
def test_a_module_source_defines_its_functions_in_the_order_its_body_binds_them(module):
    import re

    source = (run.ROOT / "native" / "modules" / f"{module}.cpp").read_text()
    bound = re.findall(r"m\.def<(\w+)>", source)
    defined = [name for name in re.findall(r"^(?:object|Result) (\w+)\(", source, re.M)
               if name in bound]
    assert defined == bound


@pytest.mark.parametrize("module", run.MODULES)
def test_a_twin_binds_the_functions_in_the_modules_order(module):
    peers = run.load_peers(module)
    native = run.own_functions(peers["native"])
    assert [name for name in run.own_functions(peers["python"]) if name in native] == native
