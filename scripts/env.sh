# Shared by the scripts: finds Python 3.12 and prepares the project's virtual
# environment (.venv, or $QUELVIN_VENV) with the build and test tools.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${QUELVIN_VENV:-$ROOT/.venv}"

find_python312() {
    local candidates=(python3.12)
    local root
    if root="$(pyenv root 2>/dev/null)"; then
        candidates+=("$root"/versions/3.12.*/bin/python3.12)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.12.*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12)
    local c
    for c in "${candidates[@]}"; do
        if command -v "$c" >/dev/null 2>&1 &&
            "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
            command -v "$c"
            return 0
        fi
    done
    echo "Python 3.12 was not found (tried python3.12 and pyenv's versions)" >&2
    return 1
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        local py
        py="$(find_python312)"
        "$py" -m venv "$VENV"
    fi
    local stamp="$VENV/.requirements-installed"
    if [ ! -f "$stamp" ] || [ "$ROOT/requirements-dev.txt" -nt "$stamp" ]; then
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
        touch "$stamp"
    fi
}

install_package() {
    # scripts/test installs once for all of its stages (QUELVIN_INSTALLED=1).
    [ "${QUELVIN_INSTALLED:-}" != 1 ] || return 0
    # Built in build/ so that rebuilds are incremental; the build tools come from the venv.
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation "$ROOT"
}

# The venv's Python with tests/ on its path, where the tests' support package is
# (the preset builder, the test-only modules, the memcheck program, the fuzz seeds).
tests_python() {
    PYTHONPATH="$ROOT/tests${PYTHONPATH:+:$PYTHONPATH}" "$VENV/bin/python" "$@"
}

# build_preset PRESET [TARGET ...]: builds targets of a preset of CMakePresets.json (all when none
# are named; configured on first use) and prints its build folder, build/presets/PRESET.
build_preset() {
    tests_python -m support.variants "$@"
}

# Builds the named test-only modules of tests/native (the release preset's, or the sanitized one's
# when QUELVIN_SANITIZED=1).
build_test_modules() {
    tests_python -c 'import sys; from support import build_test_module; [build_test_module(n) for n in sys.argv[1:]]' "$@"
}
