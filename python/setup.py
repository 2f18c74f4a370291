"""Builds nym._nym (python/src/) against libnym32 for pyproject.toml.

Where libnym32 and nym.h come from, first found:
- NYM_BUILD_DIR: a CMake build tree of the project (its lib/ and the
  common/ folder of the sources it was configured from);
- NYM_PREFIX: an installed prefix (include/nym.h, lib/<multiarch>/ or lib/);
- pkg-config nym (an installed prefix that pkg-config knows);
- the project's own build/ beside this folder.
The extension gets a run path to the library's folder, so that it loads
without LD_LIBRARY_PATH wherever the library is.
"""

import concurrent.futures
import os
import pathlib
import re
import subprocess
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent


class LibraryNotFound(RuntimeError):
    pass


def from_build_tree(build):
    build = pathlib.Path(build).resolve()
    cache = build / "CMakeCache.txt"
    source = HERE.parent
    if cache.exists():
        found = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read_text(), re.M)
        if found:
            source = pathlib.Path(found.group(1))
    if not (build / "lib" / "libnym32.so").exists():
        raise LibraryNotFound(f"no lib/libnym32.so in the build tree {build}: build the target nym32 there")
    return source / "common", build / "lib"


def from_prefix(prefix):
    prefix = pathlib.Path(prefix).resolve()
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for libdir in (prefix / "lib" / multiarch, prefix / "lib"):
        if (libdir / "libnym32.so").exists():
            return prefix / "include", libdir
    raise LibraryNotFound(f"no libnym32.so under {prefix}/lib")


def from_pkg_config():
    try:
        include = subprocess.run(["pkg-config", "--variable=includedir", "nym"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "nym"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return pathlib.Path(include), pathlib.Path(libdir)


def find_library():
    if os.environ.get("NYM_BUILD_DIR"):
        return from_build_tree(os.environ["NYM_BUILD_DIR"])
    if os.environ.get("NYM_PREFIX"):
        return from_prefix(os.environ["NYM_PREFIX"])
    found = from_pkg_config()
    if found:
        return found
    if (HERE.parent / "build" / "lib" / "libnym32.so").exists():
        return from_build_tree(HERE.parent / "build")
    raise LibraryNotFound("libnym32 not found: set NYM_BUILD_DIR to a build tree of the project, or NYM_PREFIX "
                          "to where it is installed (or install it where pkg-config finds nym.pc)")


def pybind11_include():
    try:
        import pybind11
        return [pybind11.get_include()]
    except ImportError:
        return []  # Debian's pybind11-dev: /usr/include/pybind11, on the compiler's path


class BuildExt(build_ext):
    """Compiles the extension's sources side by side (setuptools alone
    compiles one after the other): as many at once as build_ext's
    --parallel says, else one per core up to 6."""

    def build_extension(self, ext):
        jobs = int(self.parallel) if self.parallel else min(os.cpu_count() or 1, 6)
        compile_sources = self.compiler.compile

        def compile_side_by_side(sources, *args, **kwargs):
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                done = list(pool.map(lambda source: compile_sources([source], *args, **kwargs), sources))
            return [obj for objects in done for obj in objects]

        self.compiler.compile = compile_side_by_side
        try:
            super().build_extension(ext)
        finally:
            self.compiler.compile = compile_sources


include_dir, library_dir = find_library()
extension = Extension(
    "nym._nym",
    sources=sorted(str(p.relative_to(HERE)) for p in (HERE / "src").glob("*.cpp")),
    include_dirs=[str(include_dir)] + pybind11_include(),
    library_dirs=[str(library_dir)],
    runtime_library_dirs=[str(library_dir)],
    libraries=["nym32"],
    language="c++",
    extra_compile_args=["-std=c++20", "-fvisibility=hidden"],
)

setup(ext_modules=[extension], cmdclass={"build_ext": BuildExt})
