"""Module creation and execution: one module object, one interpreter, spec attributes."""

import os
import sys

import numpy as np
import pytest

from support import build_test_module, child_json, run_child
from support.contract import EMPTY, INIT, MODULE, MODULE_FILE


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
    run_child(f"import {MODULE}", args=("-W", "error"))


def test_reimport_after_removal_is_the_same_module():
    proc = run_child(
        f"""
        import sys, importlib
        import {MODULE} as first
        cls = first.PyIDW
        del sys.modules["{MODULE}"]
        test_dict = first.__test__
        second = importlib.import_module("{MODULE}")
        print(second is first, second.PyIDW is cls, second.__test__ is test_dict)
        """
    )
    assert proc.stdout.split() == ["True", "True", "True"]


def test_second_module_object_is_refused(driver_path):
    out = child_json(
        f"""
        import importlib.util, json, traceback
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
            out["second_frames"] = [f.filename for f in traceback.extract_tb(exc.__traceback__)
                                    if f.filename == {MODULE_FILE!r}]
        out["second_untouched"] = "PyIDW" not in vars(second)
        # executing the accepted module again does nothing and succeeds
        module_driver.execute(path, "PyInit_quelvin", first)
        out["again_same"] = module_driver.create(path, "PyInit_quelvin", spec) is first
        print(json.dumps(out))
        """,
        path_first=[driver_path],
    )
    assert out == {
        "distinct": True,
        "second": "Module 'quelvin' has already been imported. Re-initialisation is not supported.",
        "second_frames": [],
        "second_untouched": True,
        "again_same": True,
    }


def test_spec_attributes_are_copied_by_their_rules(driver_path):
    rows = child_json(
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
    assert rows["full"] == {
        "__name__": MODULE,
        "__doc__": None,
        "__loader__": "loader",
        "__file__": "o",
        "__package__": "p",
        "__path__": ["a"],
    }
    assert rows["no_origin"] == {
        "__name__": MODULE,
        "__doc__": None,
        "__loader__": "loader",
        "__package__": "p",
    }
    assert rows["nones"] == {
        "__name__": MODULE,
        "__doc__": None,
        "__loader__": None,
        "__file__": None,
        "__package__": None,
    }
    assert rows["no_name"][0] == "AttributeError"
    assert rows["broken"] == ["ValueError", "origin is broken"]


def test_second_interpreter_is_refused_and_first_keeps_working():
    proc = run_child(
        f"""
        import sys, importlib, warnings
        from support import subinterpreters as interpreters
        import {MODULE} as first
        sub = interpreters.create()
        code = '''
        import warnings
        warnings.simplefilter("ignore")
        try:
            import {MODULE}
            result = "imported"
        except ImportError as exc:
            import traceback
            result = str(exc)
            assert not [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == {MODULE_FILE!r}]
        assert result == "Interpreter change detected - this module can only be loaded into one interpreter per process.", result
        '''
        interpreters.run(sub, code.replace("\\n        ", "\\n"))
        interpreters.destroy(sub)
        del sys.modules["{MODULE}"]
        again = importlib.import_module("{MODULE}")
        print(again is first)
        """
    )
    assert proc.stdout.split() == ["True"]


# The three exception classes are looked up at import, in this order; a missing one fails it.
@pytest.mark.parametrize("missing", ["TypeError", "MemoryError", "ImportError"])
def test_builtins_without_an_exception_class_fail_the_import(missing):
    proc = run_child(
        f"""
        import builtins, sys, types
        import numpy
        fake = types.ModuleType("builtins")
        fake.__dict__.update({{k: v for k, v in vars(builtins).items() if k != {missing!r}}})
        sys.modules["builtins"] = fake
        try:
            import {MODULE}
        except NameError as exc:
            sys.modules["builtins"] = builtins
            import traceback
            print(exc)
            print([(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
                   if f.filename == {MODULE_FILE!r}])
        """
    )
    assert proc.stdout.splitlines() == [f"name '{missing}' is not defined", str([(INIT, 1)])]


# A failed import that got past binding PyIDW leaves the type reachable through
# the module's namespace (the globals of the initialisation frame).
LEFT_BY_FAILED_IMPORT = """
import json, sys
import numpy as np
ndarray = np.ndarray
del np.ndarray  # the type imports fail, after PyIDW is bound in the module
try:
    import {module}
except AttributeError as exc:
    failure = exc
np.ndarray = ndarray
tb = failure.__traceback__
while tb.tb_frame.f_code.co_filename != {module_file!r}:
    tb = tb.tb_next
PyIDW = tb.tb_frame.f_globals["PyIDW"]
m = PyIDW()
out = {{}}
for name, call in {{
    "xt a list": lambda: m.setup(1, 1, 2.0, [1.0]),
    "xt an ndarray": lambda: m.setup(1, 1, 2.0, np.ones(1)),
    "xt None": lambda: m.setup(1, 1, 2.0, None),
    "jac a list": lambda: m.compute_jac(1, None, [0.0]),
    "x an ndarray": lambda: m.compute_jac_derivs(1, 0, np.ones(1), None),
}}.items():
    try:
        call()
        out[name] = None
    except Exception as exc:
        out[name] = [type(exc).__name__, str(exc)]
from {module} import PyIDW as imported
assert imported is PyIDW
m.setup(1, 1, 2.0, np.ones(1))
out["after a good import"] = None
print(json.dumps(out))
"""


def unchecked(name):
    return [
        "RuntimeError",
        f"Argument '{name}' cannot be checked: the module's initialisation failed before numpy.ndarray "
        "was imported",
    ]


def test_pyidw_left_by_a_failed_import_refuses_arrays_it_cannot_check():
    result = child_json(LEFT_BY_FAILED_IMPORT.format(module=MODULE, module_file=MODULE_FILE))
    assert result == {
        "xt a list": unchecked("xt"),
        "xt an ndarray": unchecked("xt"),
        "xt None": ["IndexError", EMPTY],
        "jac a list": unchecked("jac"),
        "x an ndarray": unchecked("x"),
        "after a good import": None,
    }


def test_a_failing_first_create_still_fixes_the_interpreter(driver_path):
    proc = run_child(
        f"""
        import importlib.util
        from support import subinterpreters as interpreters
        import module_driver
        path = importlib.util.find_spec("{MODULE}").origin

        class Broken:
            name = "{MODULE}"

            @property
            def loader(self):
                raise LookupError("no loader")

        try:
            module_driver.create(path, "PyInit_quelvin", Broken())
            raise AssertionError("created")
        except LookupError:
            pass
        sub = interpreters.create()
        code = '''if True:
            import warnings
            warnings.simplefilter("ignore")
            try:
                import {MODULE}
                raise AssertionError("imported")
            except ImportError as exc:
                assert str(exc).startswith("Interpreter change detected"), exc
        '''
        interpreters.run(sub, code)
        interpreters.destroy(sub)
        import {MODULE}
        print("ok")
        """,
        path_first=[driver_path],
    )
    assert proc.stdout.split() == ["ok"]


def test_registry_entry_under_the_full_name(driver_path):
    # Executed under another name, the module enters itself under its full name,
    # and a later failing step leaves that entry.
    result = child_json(
        f"""
        import importlib.util, json, sys
        import numpy
        import module_driver
        found = importlib.util.find_spec("{MODULE}")

        class Alias:
            name, loader, origin, parent = "quelvin_alias", found.loader, found.origin, ""

        out = {{"before": "{MODULE}" in sys.modules}}
        import builtins
        memory_error = builtins.MemoryError
        del builtins.MemoryError  # the lookups in builtins, after the entry, fail
        failing = module_driver.create(found.origin, "PyInit_quelvin", Alias())
        try:
            module_driver.execute(found.origin, "PyInit_quelvin", failing)
        except NameError:
            pass
        builtins.MemoryError = memory_error
        out["kept after a failure"] = sys.modules.get("{MODULE}") is failing
        del sys.modules["{MODULE}"]
        module = module_driver.create(found.origin, "PyInit_quelvin", Alias())
        module_driver.execute(found.origin, "PyInit_quelvin", module)
        out["entered"] = sys.modules.get("{MODULE}") is module and module.__name__ == "quelvin_alias"
        print(json.dumps(out))
        """,
        path_first=[driver_path],
    )
    assert result == {"before": False, "kept after a failure": True, "entered": True}


# The build's own version is the running one; the hook makes the module see another.
BUILT = sys.version_info.minor
VERSION_WARNING = (
    f"compile time Python version 3.{BUILT} of module 'pelmo.surrogate_models.quelvin' does not match"
)


@pytest.mark.parametrize(
    "version, warnings",
    [
        (f"0x03{BUILT + 1:02x}00f0", [f"{VERSION_WARNING} runtime version 3.{BUILT + 1}"]),
        (f"0x03{BUILT - 1:02x}07f0", [f"{VERSION_WARNING} runtime version 3.{BUILT - 1}"]),
        (f"0x04{BUILT:02x}00f0", [f"{VERSION_WARNING} runtime version 4.{BUILT}"]),
        (f"0x03{BUILT:02x}63f0", []),  # another micro version of the same release
        (f"0x03{BUILT:02x}00a1", []),
    ],
)
def test_version_check_warns_and_goes_on(hooks_build, version, warnings):
    result = child_json(
        f"""
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from {MODULE} import PyIDW
        PyIDW().setup(1, 1, 2.0, __import__("numpy").ones(1))
        print(json.dumps([str(w.message) for w in caught if w.category is RuntimeWarning]))
        """,
        path_first=[hooks_build],
        env=dict(os.environ, QUELVIN_TEST_RUNTIME_VERSION=version),
    )
    assert result == warnings
