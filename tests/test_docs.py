"""The Python examples of the documentation run as written and print what they show."""

import doctest
import re

import pytest

from support import ROOT, run_child

DOCUMENTS = [ROOT / "README.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks():
    for document in DOCUMENTS:
        if not document.exists():
            continue
        text = document.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start(1)) + 1
            yield pytest.param(document, line, match.group(1), id=f"{document.name}:{line}")


@pytest.mark.parametrize("document, line, block", list(python_blocks()))
def test_example_runs_as_written(document, line, block):
    if ">>>" not in block:
        run_child(block)
        return
    test = doctest.DocTestParser().get_doctest(block, {}, document.name, str(document), line - 1)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    assert runner.tries > 0
