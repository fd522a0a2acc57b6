# SPDX-License-Identifier: MIT
"""The package as users get it: installed with pip into a fresh venv from the
source tree, installed by `cmake --install` into a prefix (finding its own
libraries there with no variable set), and clean under mypy --strict."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qvplus
from qvplus import _native

PYTHON_DIR = Path(__file__).resolve().parent.parent
ROOT = PYTHON_DIR.parent

# The README's example.
EXAMPLE = '''
import qvplus
with qvplus.Client("fake", base_url="https://catalog.example.test") as client:
    client.fake_add_route("GET", "https://catalog.example.test/title?id=tt0133093&format=json",
                          body={"ok": True, "title": "The Demo"})
    print(client.title("tt0133093")["title"])
'''


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QVPLUS_LIBRARY", "VANTREL_HTTP_LIBRARY", "QVPLUS_TOOL", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(extra)
    return env


def _run(*args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    assert done.returncode == 0, "%s failed:\n%s\n%s" % (" ".join(map(str, args)), done.stdout, done.stderr)
    return done.stdout


def _source_copy(tmp_path):
    # pip builds in the folder it is given: a copy keeps the tree clean.
    copy = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, copy, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    return copy


def _debian_wheel():
    found = sorted(Path("/usr/share/python-wheels").glob("wheel-*.whl"))
    return found[-1] if found else None


@pytest.mark.parametrize("kind", ["plain", "system-site-packages"])
def test_pip_installs_the_tree_into_a_fresh_venv_offline(tmp_path, kind):
    venv = tmp_path / "venv"
    args = [sys.executable, "-m", "venv", str(venv)]
    if kind == "system-site-packages":
        args.insert(3, "--system-site-packages")
    _run(*args)
    py = str(venv / "bin" / "python")
    if kind == "plain":
        # A plain venv has pip and setuptools but not wheel, which setuptools
        # needs to build one: Debian's python3-wheel-whl has it.
        wheel = _debian_wheel()
        if wheel is None:
            pytest.skip("Debian's python3-wheel-whl is not installed")
        _run(py, "-m", "pip", "install", "-q", "--no-index", str(wheel))
    _run(py, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation", str(_source_copy(tmp_path)))
    where = _run(py, "-c", "import qvplus, pathlib; print(pathlib.Path(qvplus.__file__).parent)",
                 cwd=tmp_path, env=_clean_env()).strip()
    assert where.startswith(str(venv))
    assert (Path(where) / "py.typed").exists()
    out = _run(py, "-c", EXAMPLE, cwd=tmp_path,
               env=_clean_env(QVPLUS_LIBRARY=_native.client()._name))
    assert out == "The Demo\n"


def test_cmake_install_puts_the_package_beside_its_libraries(tmp_path):
    build = os.environ.get("QVPLUS_BUILD_DIR")
    if not build:
        pytest.skip("QVPLUS_BUILD_DIR (the build folder to install) is not set; ctest sets it")
    cmake = os.environ.get("QVPLUS_CMAKE") or shutil.which("cmake") or "cmake"
    prefix = tmp_path / "prefix"
    _run(cmake, "--install", build, "--prefix", str(prefix))
    package = prefix / "lib" / "python3" / "dist-packages" / "qvplus"
    in_tree = sorted(p.name for p in (PYTHON_DIR / "qvplus").iterdir() if p.suffix in (".py", ".typed"))
    assert sorted(p.name for p in package.iterdir() if p.is_file()) == in_tree

    probe = ("import qvplus, qvplus._native as n; print(n.client()._name); print(n.transport()._name); "
             "print(qvplus.version())")
    # Moved after installing, the prefix still finds its own libraries.
    for where in (prefix, tmp_path / "moved"):
        if where != prefix:
            prefix.rename(where)
        env = _clean_env(PYTHONPATH=str(where / "lib" / "python3" / "dist-packages"))
        client_lib, transport_lib, version = _run(sys.executable, "-c", probe, cwd=tmp_path, env=env).split()
        assert Path(client_lib).resolve() == (where / "lib" / Path(client_lib).name).resolve()
        assert Path(transport_lib).resolve().parent == (where / "lib").resolve()
        assert version == qvplus.version()
        assert _run(sys.executable, "-c", EXAMPLE, cwd=tmp_path, env=env) == "The Demo\n"
        # qvplus.testing starts the tool the installation recorded.
        served = ("import qvplus.testing as t; print(t.tool_path()); "
                  "s = t.Server([{'method': 'GET', 'path': '/x', 'body': 'ok'}]); print(s.base_url); s.stop()")
        tool, url = _run(sys.executable, "-c", served, cwd=tmp_path, env=env).split()
        assert Path(tool).resolve() == (where / "bin" / "qvplus").resolve()
        assert url.startswith("http://127.0.0.1:")


def test_the_package_version_is_the_library_s():
    text = (PYTHON_DIR / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"', text, re.M).group(1) == qvplus.version()


def _mypy():
    for py in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(py) and subprocess.run([py, "-c", "import mypy"], capture_output=True).returncode == 0:
            return py
    pytest.skip("mypy is not installed (Debian's python3-mypy)")


# A host's code: the types the package declares must tell raw text from parsed results.
HOST = '''
import asyncio
import qvplus

def sync(c: qvplus.Client) -> None:
    page: qvplus.JSONObject = c.title("tt1")
    text: str = c.title("tt1", raw=True)
    files: str = c.detail_files("tt1", raw=True)
    {wrong}

async def run(c: qvplus.AsyncClient) -> str:
    page: qvplus.JSONObject = await c.home(0)
    return await c.watch("tt1", raw=True)

transport = qvplus.CurlTransport(ca_file="/etc/ssl/ca.pem", retries=2, log=print)
'''


@pytest.mark.parametrize("wrong, errors", [
    ("", 0),
    ("count: int = c.title('tt1', raw=True)", 1),
    ("c.tv('tt1', season='1')", 1),
])
def test_mypy_strict_is_clean_and_the_hints_catch_mistakes(tmp_path, wrong, errors):
    py = _mypy()
    host = tmp_path / "host.py"
    host.write_text(HOST.replace("{wrong}", wrong))
    done = subprocess.run([py, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                           "qvplus", str(host)],
                          capture_output=True, text=True, cwd=PYTHON_DIR, timeout=600)
    found = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert done.returncode == (1 if errors else 0) and len(found) == errors, done.stdout + done.stderr
    assert all(line.startswith(str(host)) for line in found), done.stdout


def test_every_public_name_has_a_docstring():
    import inspect
    missing = []
    for name in qvplus.__all__:
        obj = getattr(qvplus, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            if not inspect.getdoc(obj):
                missing.append(name)
        if inspect.isclass(obj) and obj.__module__.startswith("qvplus"):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and not inspect.getdoc(member):
                    missing.append("%s.%s" % (name, attr))
    assert missing == []
    # The asynchronous client offers every operation of the synchronous one.
    sync = {a for a in vars(qvplus.Client) if not a.startswith("_") and callable(getattr(qvplus.Client, a))}
    assert sync - set(vars(qvplus.AsyncClient)) <= {"resize_image_url"}
