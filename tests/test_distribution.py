"""The project builds a wheel that works in a clean environment, and an sdist that builds one.

Everything lands under build/distribution/. The wheel of the working tree reuses the
incremental build of build/<wheel tag>; the wheel built from the sdist is kept, keyed by
the sdist's contents, so it is only rebuilt when a source changes. Deselect with
``-m "not distribution"``.
"""

import hashlib
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from support import BUILD_DIR, ROOT
from support.sanitized import RELEASE_WHEELS, not_sanitized

pytestmark = [pytest.mark.distribution, not_sanitized(RELEASE_WHEELS)]

WORK = BUILD_DIR / "distribution"

# The Python package's files, which the wheel holds beside the two extensions.
WHEEL_FILES = {
    "pelmo/__init__.py",
    "pelmo/surrogate_models/__init__.py",
    "pelmo/surrogate_models/idw.py",
    "pelmo/surrogate_models/_threads.py",
    "pelmo/surrogate_models/quelvin.pyi",
    "pelmo/surrogate_models/_engine.pyi",
    "pelmo/surrogate_models/py.typed",
}
NEEDED_IN_SDIST = WHEEL_FILES | {
    "PKG-INFO",
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "src/idw/binding/method_table.hpp",
    "src/idw/binding/module.cpp",
    "src/idw/engine/engine_module.cpp",
    "src/idw/kernel/idw_kernel.cpp",
    "src/idw/kernel/idw_kernel.hpp",
}
JUNK_PARTS = {"build", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache", "dist", ".git"}
JUNK_SUFFIXES = (".so", ".pyc", ".whl", ".o")


def run(command, cwd=None, timeout=600):
    proc = subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=timeout)
    assert proc.returncode == 0, f"{command}\n{proc.stdout}\n{proc.stderr}"
    return proc


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def build_wheel(source, out_dir):
    fresh_dir(out_dir)
    run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            str(source),
            "--no-deps",
            "--no-build-isolation",
            "-q",
            "-w",
            str(out_dir),
        ]
    )
    (wheel,) = out_dir.glob("*.whl")
    return wheel


def wheel_contents(wheel):
    """Installed path -> bytes for every file of the wheel outside its metadata."""
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name) for name in archive.namelist() if ".dist-info/" not in name}


@pytest.fixture(scope="module")
def tree_wheel():
    return build_wheel(ROOT, WORK / "wheel")


@pytest.fixture(scope="module")
def sdist():
    out_dir = fresh_dir(WORK / "sdist")
    # The build backend's own hook, as a front end such as `python -m build --sdist` calls it.
    run(
        [
            sys.executable,
            "-c",
            f"from scikit_build_core.build import build_sdist; build_sdist({str(out_dir)!r})",
        ],
        cwd=ROOT,
    )
    (archive,) = out_dir.glob("*.tar.gz")
    return archive


def test_wheel_holds_the_package_with_its_type_information(tree_wheel):
    names = set(wheel_contents(tree_wheel))
    assert names >= WHEEL_FILES
    extensions = sorted(name for name in names if name.endswith(".so"))
    assert [name.split(".")[0] for name in extensions] == [
        "pelmo/surrogate_models/_engine",
        "pelmo/surrogate_models/quelvin",
    ]
    # The engine on the stable ABI, the core for the running version.
    assert extensions[0].endswith("_engine.abi3.so")
    assert f".cpython-3{sys.version_info.minor}-" in extensions[1]
    assert names - WHEEL_FILES == set(extensions)


def numpy_environment(requirement):
    """A virtual environment holding only NumPy from the package index, kept between runs."""
    venv = WORK / ("numpy-" + hashlib.sha256(requirement.encode()).hexdigest()[:12])
    python = venv / "bin" / "python"
    probe = [str(python), "-I", "-c", "import numpy"]
    if not python.exists() or subprocess.run(probe, capture_output=True).returncode != 0:
        shutil.rmtree(venv, ignore_errors=True)
        run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
        run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", requirement])
    return run(
        [str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"]
    ).stdout.strip()


# The newest NumPy the index offers, and the oldest line the package supports at run time.
@pytest.mark.parametrize("numpy_requirement", ["numpy", "numpy==1.26.*"])
def test_wheel_installs_and_computes_in_a_clean_environment(tree_wheel, tmp_path, numpy_requirement):
    numpy_site = numpy_environment(numpy_requirement)
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    site = run([str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"]).stdout
    # The new environment sees NumPy and nothing else beside the standard library; pip
    # (this environment's, acting on the new one) finds NumPy satisfied and installs
    # scikit-learn with its dependencies, of releases that work with that NumPy.
    (Path(site.strip()) / "numpy-environment.pth").write_text(numpy_site + "\n")
    run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            str(python),
            "install",
            "-q",
            str(tree_wheel),
            numpy_requirement,
        ]
    )
    check = textwrap.dedent(
        """
        import importlib.metadata, pickle, sys
        import numpy as np
        from pelmo.surrogate_models import IDWRegressor
        from pelmo.surrogate_models import quelvin

        assert quelvin.__file__.startswith(sys.prefix), quelvin.__file__
        model = quelvin.PyIDW()
        model.setup(1, 2, 2.0, np.array([0.0, 3.0]))
        jac = np.empty(2)
        model.compute_jac(1, np.array([1.0]), jac)
        print(jac.tolist())
        estimator = pickle.loads(pickle.dumps(IDWRegressor().fit([[0.0], [3.0]], [10.0, 20.0])))
        print(estimator.predict([[1.0]]).tolist())
        print(importlib.metadata.version("pelmo-quelvin"))
        print([r for r in importlib.metadata.requires("pelmo-quelvin") if "extra ==" not in r])
        print(np.__version__.split(".")[0])
        from pelmo.surrogate_models import _engine
        print(_engine.weights(np.array([[0.0], [3.0]]), np.array([[1.0]]), 2.0, threads=2).tolist())
        """
    )
    # -I: neither the working tree nor PYTHONPATH can stand in for the installed package.
    proc = run([str(python), "-I", "-c", check], cwd=tmp_path)
    lines = proc.stdout.splitlines()
    assert lines[:4] == [
        "[0.8, 0.2]",
        "[12.0]",
        "0.1.0",
        "['numpy>=1.26', 'scikit-learn>=1.6', 'threadpoolctl>=3.5']",
    ]
    assert lines[4] == ("1" if "1.26" in numpy_requirement else "2")
    assert lines[5] == "[[0.8, 0.2]]"


def test_sdist_holds_the_sources_and_no_build_products(sdist):
    with tarfile.open(sdist) as archive:
        names = [member.name for member in archive.getmembers() if member.isfile()]
    prefix = "pelmo_quelvin-0.1.0/"
    assert all(name.startswith(prefix) for name in names), names
    relative = {name[len(prefix) :] for name in names}
    assert relative >= NEEDED_IN_SDIST, NEEDED_IN_SDIST - relative
    junk = sorted(
        name for name in relative if JUNK_PARTS & set(name.split("/")[:-1]) or name.endswith(JUNK_SUFFIXES)
    )
    assert junk == []


def test_sdist_builds_the_same_wheel(sdist, tree_wheel):
    with tarfile.open(sdist) as archive:
        digest = hashlib.sha256()
        for member in sorted(archive.getmembers(), key=lambda m: m.name):
            if member.isfile():
                digest.update(member.name.encode() + b"\0" + archive.extractfile(member).read())
        key = digest.hexdigest()[:16]
        cached = WORK / "sdist-wheel" / key
        wheels = list(cached.glob("*.whl"))
        if not wheels:
            source_root = fresh_dir(WORK / "sdist-source")
            archive.extractall(source_root, filter="data")
            (source,) = source_root.iterdir()
            wheels = [build_wheel(source, cached)]
    from_sdist = wheel_contents(wheels[0])
    from_tree = wheel_contents(tree_wheel)
    assert sorted(from_sdist) == sorted(from_tree)
    for name in WHEEL_FILES:
        assert from_sdist[name] == from_tree[name], name
