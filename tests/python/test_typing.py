"""The package's types: mypy --strict (Debian's) over the examples, a typed
program of the whole public API (typed_use.py) and the package itself,
against its py.typed and stubs; and the stubs of the compiled part against
the module itself (stubtest)."""

import os
import subprocess
import sys

import pytest

from conftest import EXAMPLES, HERE, PYTHONPATH, STEP_LIMIT

import typed_use

pytest.importorskip("mypy")


def run_mypy(args, tmp_path):
    env = dict(os.environ, MYPYPATH=str(PYTHONPATH))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "mypy-cache")] + args,
                          capture_output=True, env=env, timeout=STEP_LIMIT)


def test_examples_and_a_typed_program_pass_mypy_strict(tmp_path):
    package = sorted(str(p) for p in (PYTHONPATH / "nym").glob("*.py"))
    done = run_mypy([str(EXAMPLES / "caller.py"), str(EXAMPLES / "server.py"), str(HERE / "typed_use.py")] + package,
                    tmp_path)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()


def test_mypy_finds_a_misuse(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("import nym\n"
                   "table = nym.Table('80')\n"
                   "reply = nym.connect('D').call('F', imports={'N': '4'})\n"
                   "text: str = reply['N']\n")
    done = run_mypy([str(bad)], tmp_path)
    out = done.stdout.decode()
    assert done.returncode == 1, out
    assert out.count("error:") == 3, out


def test_the_stubs_match_the_compiled_module(tmp_path):
    env = dict(os.environ, MYPYPATH=str(PYTHONPATH), PYTHONPATH=str(PYTHONPATH))
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--ignore-missing-stub",
                           "--allowlist", str(HERE / "stubtest-allowlist.txt"), "nym._nym"],
                          capture_output=True, env=env, cwd=tmp_path, timeout=STEP_LIMIT)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()


def test_the_typed_program_runs():
    assert typed_use.table_work() == b"AB  CD  EF  gh  ij  klmnop  "
