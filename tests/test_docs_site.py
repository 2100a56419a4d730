"""The built documentation, looked at in a headless browser: the front page and the
estimator's page load with every image they show. scripts/docs builds the site first."""

import json
import os
import re
import shutil
import subprocess

import pytest

from support import ROOT

SITE = ROOT / "build" / "docs" / "html"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

pytestmark = [
    pytest.mark.skipif(
        not (SITE / "index.html").exists(), reason=f"no documentation in {SITE}: scripts/docs builds it"
    ),
    pytest.mark.skipif(
        CHROMIUM is None, reason="chromium is not installed (Debian: apt-get install chromium)"
    ),
]

# A page of our own loads the page under test in a frame and, once it has loaded, reports
# its title and every image: whether it loaded (complete, with a width) and its size.
HARNESS = """<!doctype html><html><body><pre id="report">pending</pre>
<iframe id="page" src="{url}" style="width:1200px;height:900px"></iframe>
<script>
document.getElementById("page").addEventListener("load", function () {{
  const doc = this.contentDocument;
  const images = Array.from(doc.images).map(i => ({{
    src: i.getAttribute("src"), loaded: i.complete && i.naturalWidth > 0,
    width: i.naturalWidth, height: i.naturalHeight}}));
  document.getElementById("report").textContent = JSON.stringify({{title: doc.title, images: images}});
}});
</script></body></html>"""


def browser(*args):
    # The sanitized test run preloads its runtimes, which are no business of the browser.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
               "--virtual-time-budget=20000", *args]  # fmt: skip
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=180)


def rendered(page, tmp_path):
    harness = tmp_path / "harness.html"
    harness.write_text(HARNESS.format(url=(SITE / page).as_uri()))
    proc = browser("--dump-dom", harness.as_uri())
    found = re.search(r'<pre id="report">(.*?)</pre>', proc.stdout, re.DOTALL)
    assert found and found.group(1) != "pending", proc.stdout[-2000:] + proc.stderr[-2000:]
    return json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))


@pytest.mark.parametrize(
    "page, title, images",
    [
        ("index.html", "pelmo-quelvin", ["_images/sphx_glr_plot_effect_of_p_001.png"]),
        (
            "api.html",
            "API reference",
            [
                f"_images/sphx_glr_plot_{name}_thumb.png"
                for name in ("dask", "effect_of_p", "gradients", "threads_scaling")
            ],
        ),
    ],
)
def test_page_renders_with_all_its_images(tmp_path, page, title, images):
    report = rendered(page, tmp_path)
    assert report["title"].startswith(title)
    shown = {image["src"]: image for image in report["images"]}
    assert set(images) <= set(shown), sorted(shown)
    broken = [image for image in report["images"] if not image["loaded"]]
    assert broken == []
    assert all(shown[src]["width"] >= 100 and shown[src]["height"] >= 50 for src in images)


def test_screenshot_of_the_front_page_shows_more_than_a_blank_page(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    shot = tmp_path / "index.png"
    proc = browser(
        "--hide-scrollbars", "--window-size=1200,1400", f"--screenshot={shot}", (SITE / "index.html").as_uri()
    )
    assert shot.exists(), proc.stderr[-2000:]
    pixels = image.imread(shot)
    # Text and a plot give many distinct colours; a page that failed to draw gives one or two.
    colours = {tuple(p) for p in (pixels[::7, ::7, :3] * 255).astype(int).reshape(-1, 3)}
    assert pixels.shape[:2] == (1400, 1200) and len(colours) > 50
