"""The frames of the module in a traceback (no NumPy here: child interpreters with a fake NumPy
first on their path use it too)."""

import traceback

from support.contract import MODULE_FILE, STRINGSOURCE

MODULE_FILES = (MODULE_FILE, STRINGSOURCE)


def frames(exc):
    """[function, file, line] of every frame of the module in the exception's traceback."""
    return [
        [s.name, s.filename, s.lineno]
        for s in traceback.extract_tb(exc.__traceback__)
        if s.filename in MODULE_FILES
    ]


def last_frame(exc):
    """The last traceback entry, read from its frame's code object and from extract_tb."""
    tb = exc.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    entry = traceback.extract_tb(exc.__traceback__)[-1]
    return [[code.co_name, code.co_filename, tb.tb_lineno], [entry.name, entry.filename, entry.lineno]]
