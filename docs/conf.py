"""Sphinx configuration: the API reference from the docstrings (numpydoc) and a gallery of
the examples in examples/gallery, run at every build (sphinx-gallery). Built by scripts/docs."""

import os
from importlib.metadata import version as _version

os.environ.setdefault("MPLBACKEND", "Agg")

project = "pelmo-quelvin"
author = "the pelmo developers"
copyright = "2026, the pelmo developers"
release = _version("pelmo-quelvin")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build", "development.md", "**/*.md"]
root_doc = "index"
html_theme = "alabaster"
html_title = f"pelmo-quelvin {release}"
html_theme_options = {
    "description": "Inverse-distance weighting: exact, reproducible, on every core",
    "fixed_sidebar": True,
    "page_width": "1100px",
    "sidebar_width": "230px",
}

autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": ["../examples/gallery"],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_",
    "doc_module": ("pelmo",),
    "backreferences_dir": "gen_modules/backreferences",
    "reference_url": {"pelmo": None},
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "min_reported_time": 1,
}
