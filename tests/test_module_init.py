"""Module creation and execution: one module object, one interpreter, spec attributes."""

import json
import sys

import numpy as np
import pytest

from support import build_test_module, run_python

MODULE = "pelmo.surrogate_models.quelvin"


def run_checked(code, **kwargs):
    proc = run_python(code, **kwargs)
    assert proc.returncode == 0, f"child failed\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc


@pytest.fixture(scope="module")
def driver_path():
    return build_test_module("module_driver")


def test_namespace_after_import(quelvin):
    import builtins

    ns = vars(quelvin)
    assert quelvin.np is np
    assert quelvin.__test__ == {} and type(quelvin.__test__) is dict
    assert isinstance(quelvin.PyIDW, type)
    assert quelvin.__builtins__ is builtins
    assert quelvin.__doc__ is None
    assert quelvin.__name__ == MODULE
    assert quelvin.__package__ == "pelmo.surrogate_models"
    assert quelvin.__file__.endswith(".so")
    assert "__path__" not in ns
    assert sys.modules[MODULE] is quelvin
    for name in ("__reduce_fernic__", "__setstate_fernic__"):
        assert name in ns
        assert name not in quelvin.PyIDW.__dict__


def test_import_under_warnings_as_errors_is_silent():
    run_checked(f"import {MODULE}", args=("-W", "error"))


def test_reimport_after_removal_is_the_same_module():
    proc = run_checked(
        f"""
        import sys, importlib
        import {MODULE} as first
        cls = first.PyIDW
        del sys.modules["{MODULE}"]
        second = importlib.import_module("{MODULE}")
        print(second is first, second.PyIDW is cls, second.np is first.np)
        """
    )
    assert proc.stdout.split() == ["True", "True", "True"]


def test_second_module_object_is_refused(driver_path):
    proc = run_checked(
        f"""
        import importlib.util, json
        import module_driver
        spec = importlib.util.find_spec("{MODULE}")
        path = spec.origin
        first = module_driver.create(path, "PyInit_quelvin", spec)
        second = module_driver.create(path, "PyInit_quelvin", spec)
        out = {{"distinct": first is not second}}
        module_driver.execute(path, "PyInit_quelvin", first)
        try:
            module_driver.execute(path, "PyInit_quelvin", second)
            out["second"] = "executed"
        except RuntimeError as exc:
            out["second"] = str(exc)
        out["second_untouched"] = "PyIDW" not in vars(second)
        # executing the accepted module again does nothing and succeeds
        module_driver.execute(path, "PyInit_quelvin", first)
        out["again_same"] = module_driver.create(path, "PyInit_quelvin", spec) is first
        print(json.dumps(out))
        """,
        path_first=[driver_path],
    )
    out = json.loads(proc.stdout)
    assert out == {
        "distinct": True,
        "second": "Module 'quelvin' has already been imported. Re-initialisation is not supported.",
        "second_untouched": True,
        "again_same": True,
    }


def test_spec_attributes_are_copied_by_their_rules(driver_path):
    proc = run_checked(
        f"""
        import importlib.util, json, types
        import module_driver
        path = importlib.util.find_spec("{MODULE}").origin
        loader = object()

        class Spec:
            def __init__(self, **attrs):
                self.__dict__.update(attrs)

        class Broken(Spec):
            @property
            def origin(self):
                raise ValueError("origin is broken")

        def keys(spec):
            try:
                m = module_driver.create(path, "PyInit_quelvin", spec)
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            ns = vars(m)
            return {{k: (v if isinstance(v, (str, list, type(None))) else ("loader" if v is loader else repr(v)))
                    for k, v in ns.items() if k in ("__name__", "__loader__", "__file__", "__package__", "__path__", "__doc__")}}

        rows = {{
            "full": keys(Spec(name="{MODULE}", loader=loader, origin="o", parent="p",
                              submodule_search_locations=["a"])),
            "no_origin": keys(Spec(name="{MODULE}", loader=loader, parent="p", submodule_search_locations=None)),
            "nones": keys(Spec(name="{MODULE}", loader=None, origin=None, parent=None,
                               submodule_search_locations=None)),
            "no_name": keys(Spec(loader=loader)),
            "broken": keys(Broken(name="{MODULE}", loader=loader)),
        }}
        print(json.dumps(rows))
        """,
        path_first=[driver_path],
    )
    rows = json.loads(proc.stdout)
    assert rows["full"] == {
        "__name__": MODULE, "__doc__": None, "__loader__": "loader", "__file__": "o",
        "__package__": "p", "__path__": ["a"],
    }
    assert rows["no_origin"] == {"__name__": MODULE, "__doc__": None, "__loader__": "loader", "__package__": "p"}
    assert rows["nones"] == {
        "__name__": MODULE, "__doc__": None, "__loader__": None, "__file__": None, "__package__": None,
    }
    assert rows["no_name"][0] == "AttributeError"
    assert rows["broken"] == ["ValueError", "origin is broken"]


def test_second_interpreter_is_refused_and_first_keeps_working():
    proc = run_checked(
        f"""
        import sys, importlib, warnings
        import _xxsubinterpreters as interpreters
        import {MODULE} as first
        sub = interpreters.create(isolated=False)
        code = '''
        import warnings
        warnings.simplefilter("ignore")
        try:
            import {MODULE}
            result = "imported"
        except ImportError as exc:
            result = str(exc)
        assert result == "Interpreter change detected - this module can only be loaded into one interpreter per process.", result
        '''
        interpreters.run_string(sub, code.replace("\\n        ", "\\n"))
        interpreters.destroy(sub)
        del sys.modules["{MODULE}"]
        again = importlib.import_module("{MODULE}")
        print(again is first)
        """
    )
    assert proc.stdout.split() == ["True"]


def test_builtins_without_typeerror_fail_the_import():
    proc = run_python(
        f"""
        import builtins, sys, types
        import numpy
        fake = types.ModuleType("builtins")
        fake.__dict__.update({{k: v for k, v in vars(builtins).items() if k != "TypeError"}})
        sys.modules["builtins"] = fake
        try:
            import {MODULE}
        except NameError as exc:
            sys.modules["builtins"] = builtins
            print(exc)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "name 'TypeError' is not defined"
