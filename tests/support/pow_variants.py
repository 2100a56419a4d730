"""The C library's other pow: glibc picks its pow by the CPU, and masking FMA and AVX2 in its
tunables makes a child interpreter run the SSE2 variant instead."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from support.bits import bits
from support.child import run_child

OTHER_POW_VARIANT = "glibc.cpu.hwcaps=-AVX2,-FMA"


def cpu_has_fma_and_avx2():
    flags = Path("/proc/cpuinfo").read_text().split()
    return "fma" in flags and "avx2" in flags


def check_under_other_pow_variant(code, sample, here, *, timeout):
    """Runs ``code`` in a child under the other pow variant: it checks its cases there, saves the
    library's results for some inputs near the midpoints to ``sample`` (a .npy file) and prints
    "ok". Where this CPU has FMA and AVX2, the child really ran another variant: ``here()``, the
    same results computed in this process, differs from the sample in some last bits."""
    env = dict(os.environ, GLIBC_TUNABLES=OTHER_POW_VARIANT)
    proc = run_child(code, env=env, timeout=timeout)
    assert proc.stdout.strip() == "ok", proc.stdout[-3000:] + proc.stderr[-3000:]
    if cpu_has_fma_and_avx2():
        assert np.count_nonzero(bits(here()) != bits(np.load(sample))) > 0
