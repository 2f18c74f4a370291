"""The package as a user installs it: pyproject.toml built with Debian's
tools, offline, into a fresh venv, against this build's libnym32; the
installed module imports without PYTHONPATH or LD_LIBRARY_PATH, tells its
version, and calls through a real gateway."""

import os
import shutil
import subprocess
import sys
import tarfile

import pytest

from conftest import EXAMPLES, PYTHONPATH, ROOT, STEP_LIMIT

# The CMake build tree whose python/ the other tests use.
BUILD = PYTHONPATH.parent
PACKAGE_LIMIT = 240.0


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "NYM_BUILD_DIR")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A venv with the package installed by pip from a copy of python/ (so
    that the sources stay clean), and the copy."""
    if not (BUILD / "lib" / "libnym32.so").exists():
        pytest.fail(f"no libnym32 in {BUILD}/lib")
    where = tmp_path_factory.mktemp("package")
    source = where / "python"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("build", "dist", "*.egg-info"))
    venv = where / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   timeout=STEP_LIMIT)
    python = venv / "bin" / "python"
    # Offline: no index, no build isolation (setuptools and wheel are
    # Debian's, seen through the system's site packages). Unoptimised, to
    # keep the test short.
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                           str(source)], capture_output=True, timeout=PACKAGE_LIMIT,
                          env=clean_env(NYM_BUILD_DIR=str(BUILD), CFLAGS="-O0 -g0"))
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:] + done.stderr.decode(errors="replace")
    return python, source, where


def test_the_installed_package_imports_and_tells_its_version(installed):
    python, _, where = installed
    done = subprocess.run([str(python), "-c",
                           "import importlib.metadata, nym, nym.aio\n"
                           "print(nym.__file__)\n"
                           "print(nym.__version__, importlib.metadata.version('nym'), nym.library_version())\n"],
                          capture_output=True, cwd="/", env=clean_env(), timeout=STEP_LIMIT)
    assert done.returncode == 0, done.stderr
    path, versions = done.stdout.decode().splitlines()
    assert path.startswith(str(where / "venv")), path
    package, metadata, library = versions.split()
    assert package == metadata == library
    # The typing information comes along.
    package_dir = os.path.dirname(path)
    assert os.path.exists(os.path.join(package_dir, "py.typed"))
    assert os.path.exists(os.path.join(package_dir, "_nym.pyi"))


def test_the_installed_package_calls_through_a_gateway(installed, network):
    python, _, _ = installed
    network.start_python_server(EXAMPLES / "server.py", network.register_args())
    done = subprocess.run([str(python), str(EXAMPLES / "caller.py"), network.FILER], input=b"installed\n",
                          capture_output=True, cwd=network.dir, env=clean_env(NYM_INI=str(network.ini)),
                          timeout=STEP_LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"1 lines\nINSTALLED\n"


def test_an_sdist_carries_what_a_build_needs(installed):
    python, source, where = installed
    done = subprocess.run([str(python), "-m", "build", "--no-isolation", "--sdist", "--outdir", str(where / "dist"),
                           str(source)], capture_output=True, env=clean_env(NYM_BUILD_DIR=str(BUILD)),
                          timeout=STEP_LIMIT)
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-2000:] + done.stderr.decode(errors="replace")
    (sdist,) = (where / "dist").glob("nym-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in ("pyproject.toml", "setup.py", "src/tables.cpp", "src/docs.h", "nym/__init__.py",
                   "nym/_nym.pyi", "nym/py.typed", "nym/aio.py"):
        assert needed in names, sorted(names)
