"""What the call fuzzer (call_fuzzer.cpp) calls into: ``build()`` makes the objects of the pool and
the names of support/pool.py once, the receivers, and the checks the fuzzer runs around every
call. It runs inside the fuzzer's interpreter, where the module buffer_exporter is built in.
"""

from __future__ import annotations

import warnings

import numpy as np

from support import pool
from support.hostile import Exported, exported


class Built:
    pass


def build():
    import buffer_exporter

    from pelmo.surrogate_models import quelvin

    def make_exported(layout):
        args, kwargs = layout.exporter_arguments()
        return exported(buffer_exporter.Exporter(*args, **kwargs))

    b = Built()
    b.quelvin = quelvin
    b.pool = [pool.make(maker, make_exported) for _, maker in pool.POOL]
    b.pool_labels = [label for label, _ in pool.POOL]
    b.names = [pool.make(maker, make_exported) for _, _, maker in pool.NAMES]
    b.name_labels = [label for label, _, _ in pool.NAMES]
    exporters = [o.exporter for o in b.pool if isinstance(o, Exported)]

    def backing(obj):
        if isinstance(obj, Exported):
            return obj.exporter
        if isinstance(obj, np.ndarray):
            while isinstance(obj.base, np.ndarray):
                obj = obj.base
            return obj
        return None

    def contents(obj):
        return obj.tobytes() if isinstance(obj, np.ndarray) else obj.contents()

    def snapshot(objs):
        return [None if backing(o) is None else contents(backing(o)) for o in objs]

    originals = snapshot(b.pool)

    def changed(objs, before):
        return [
            i for i, (o, s) in enumerate(zip(objs, before)) if s is not None and contents(backing(o)) != s
        ]

    def restore(objs):
        # Successful calls write jac: give pool arrays their first contents back.
        for o in objs:
            for i, p in enumerate(b.pool):
                if p is o and originals[i] is not None and contents(backing(o)) != originals[i]:
                    target = backing(o)
                    if not isinstance(target, np.ndarray):
                        target.set_contents(originals[i])
                    elif target.flags.writeable:
                        target[...] = np.frombuffer(originals[i], dtype=target.dtype).reshape(target.shape)

    kinds = {}

    def receiver(kind):
        made = pool.receiver(kind, quelvin.PyIDW)
        kinds[id(made)] = kind
        return made

    def canonical_setup(model):
        """Gives a receiver its own training data back after a setup call replaced them."""
        pool.set_up(model, kinds.get(id(model), "fresh"))

    probe_x = np.array((0.5, 0.5, 1.0, -1.0, 0.0, 1.0))

    def fingerprint(model):
        jac = np.empty(3 * pool.TRAINED_NT)
        derivs = np.empty(3 * pool.TRAINED_NT)
        model.compute_jac(3, probe_x, jac)
        model.compute_jac_derivs(3, 1, probe_x, derivs)
        return jac.tobytes() + derivs.tobytes()

    def writable(obj):
        if isinstance(obj, Exported):
            return not obj.exporter.readonly
        return isinstance(obj, np.ndarray) and obj.flags.writeable

    def outstanding():
        return sum(e.outstanding for e in exporters)

    def warnings_as_errors(on):
        warnings.resetwarnings()
        warnings.simplefilter("error" if on else "ignore")

    b.trained = receiver("trained")
    b.subclass = receiver("subclass")
    b.foreign = receiver("foreign")
    b.no_points = receiver("no-points")
    b.no_coords = receiver("no-coords")
    b.snapshot, b.changed, b.fingerprint, b.restore = snapshot, changed, fingerprint, restore
    b.outstanding, b.canonical_setup, b.warnings_as_errors = outstanding, canonical_setup, warnings_as_errors
    b.writable = writable
    b.trained_fingerprint = fingerprint(b.trained)
    return b
