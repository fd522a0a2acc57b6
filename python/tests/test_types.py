# SPDX-License-Identifier: MIT
"""qvplus.types: made from the result schemas, true to the results, and what
mypy --strict checks a host's reads against."""
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, Optional

import pytest

import qvplus
from qvplus import types

PYTHON_DIR = Path(__file__).resolve().parent.parent
ROOT = PYTHON_DIR.parent
FILES = "https://files.test"


def test_the_module_is_what_the_schemas_make():
    done = subprocess.run([sys.executable, str(ROOT / "schema" / "generate.py"), "check",
                           str(PYTHON_DIR / "qvplus" / "types.py")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def _keys(td: Any) -> set:
    return set(td.__required_keys__) | set(td.__optional_keys__)


def _files_client(c: qvplus.Client) -> None:
    c.set_gcp_url(FILES)
    c.fake_add_route("GET", FILES + "/api/KeyValue/StartsWith?k=QMF_Position_u1_0_tt1", body=[
        {"key": "QMF_Position_u1_0_tt1_1_2", "p5": 1, "p6": 2, "p7": 100, "value": 0.5,
         "recordUpdated": "2026-01-01T00:00:00Z"}])
    c.fake_add_route("GET", FILES + "/api/AAA/IsMovie?imdbId=tt1", body="false")
    c.fake_add_route("GET", FILES + "/api/finder/getfiles?id=tt1&s=1&e=2&ex=false&uid=u1", body=[
        {"key": "f1", "fileName": "a.mp4", "size": 100, "season": 1, "episode": 2, "videoWidth": 1280,
         "entries": [{"isActive": True, "uri": "https://cdn.test/a.mp4"}]}])


def test_a_built_result_has_exactly_the_members_of_its_typed_dict(fake):
    _files_client(fake)
    files = fake.detail_files("tt1", "u1", 0, True, 1, 2)
    assert set(files) == _keys(types.DetailFilesResult)
    assert set(files["files"][0]) == _keys(types.DetailFilesFile)
    assert set(files["files"][0]["entries"][0]) == _keys(types.DetailFilesEntry)
    assert set(files["files"][0]["badges"]) == _keys(types.DetailFilesFileBadges)
    assert set(files["progress"][0]) == _keys(types.DetailFilesResultProgressItem)
    assert set(files["episodes_map"]["S1E2"]) == _keys(types.DetailFilesResultEpisodesMapValue)
    direct = fake.resolve_entry("https://cdn.test/a.mp4")
    assert direct["kind"] == "direct_url"
    assert _keys(types.ResolveEntryDirectUrl) >= set(direct) >= set(types.ResolveEntryDirectUrl.__required_keys__)


def test_user_id_follows_the_session(fake):
    fake.set_auth_url("https://auth.test")
    assert fake.user_id == ""
    fake.fake_add_route("POST", "https://auth.test/api/login",
                        body={"ok": True, "token": "aaaa.bbbb.cccc", "userId": "u-9", "email": "e@x.test"})
    assert fake.login("e@x.test", "pw")["userId"] == "u-9"
    assert fake.user_id == "u-9"
    fake.logout()
    assert fake.user_id == ""
    fake.close()
    assert fake.user_id == ""


def _mypy() -> Optional[str]:
    for py in (sys.executable, "/usr/bin/python3"):
        if Path(py).exists() and subprocess.run([py, "-c", "import mypy"], capture_output=True).returncode == 0:
            return py
    pytest.skip("mypy is not installed (Debian's python3-mypy)")
    return None


# A host's screen: a title's files. {wrong} is replaced by one faulty line.
HOST = '''
import qvplus

def show(c: qvplus.Client) -> int:
    files = c.detail_files("tt1", c.user_id, 0, True)
    total = 0
    for f in files["files"]:
        total += f["size_bytes"] + f["video_width"]
        name: str = f["file_name"]
        for e in f["entries"]:
            if e["entry_kind"] == "magnet":
                total += len(e["uri"] or e["url"])
    for key, episode in files["episodes_map"].items():
        total += episode["season"] + len(key)
    watched: bool = files["is_movie"] is True and files["movie_progress_pct"] > 50.0
    entry = c.resolve_entry("https://cdn.test/a.mp4")
    if entry["kind"] == "runtimeconfig":
        total += len(entry["remote_path"])
    elif entry["kind"] == "direct_url":
        total += len(entry["url"])
    {wrong}
    return total
'''


@pytest.mark.parametrize("wrong, error", [
    ("", None),
    ('n = files["fiels"]', 'TypedDict "DetailFilesResult" has no key "fiels"'),
    ('s: str = files["files"][0]["size_bytes"]', 'Incompatible types in assignment'),
    ('files["files"][0]["size_bytes"].upper()', '"int" has no attribute "upper"'),
    ('total += len(entry["remote_path"])', 'has no key "remote_path"'),
    ('u: int = c.user_id', 'Incompatible types in assignment'),
])
def test_mypy_strict_accepts_a_correct_host_and_rejects_faulty_reads(tmp_path, wrong, error):
    py = _mypy()
    host = tmp_path / "host.py"
    host.write_text(HOST.replace("{wrong}", wrong))
    done = subprocess.run([py, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                           str(host)], capture_output=True, text=True, cwd=PYTHON_DIR, timeout=600)
    found = [line for line in done.stdout.splitlines() if ": error:" in line]
    if error is None:
        assert done.returncode == 0 and not found, done.stdout + done.stderr
    else:
        # One faulty line: every error is on it and names the fault.
        line = HOST.replace("{wrong}", wrong).splitlines().index("    " + wrong) + 1
        assert found and all(":%d: error:" % line in f and error in f for f in found), done.stdout + done.stderr


def test_the_screen_example_type_checks_and_prints_what_the_c_one_prints(tmp_path):
    screen = ROOT / "examples" / "screen.py"
    py = _mypy()
    done = subprocess.run([py, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                           str(screen)], capture_output=True, text=True, cwd=PYTHON_DIR, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    out = subprocess.run([sys.executable, str(screen)], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "The.Demo.1080p.mp4  1468006400 bytes  FULLHD  direct_url"
    c_screen = Path(os.environ.get("QVPLUS_BUILD_DIR", "/nonexistent")) / "examples" / "qvplus-example-screen"
    if c_screen.exists():
        assert out.stdout == subprocess.run([str(c_screen)], capture_output=True, text=True, timeout=60).stdout


def test_the_readme_shows_the_screens_as_the_examples_hold_them():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Reading results", 1)[1].split("\n## ", 1)[0]
    blocks = section.split("```")[1::2]
    sources = {"c": "screen.c", "cpp": "screen.cpp", "python": "screen.py"}
    assert [b.split("\n", 1)[0] for b in blocks] == list(sources)
    for block in blocks:
        lang, code = block.split("\n", 1)
        text = (ROOT / "examples" / sources[lang]).read_text(encoding="utf-8")
        assert code.strip("\n") in text, "README's %s block differs from examples/%s" % (lang, sources[lang])
