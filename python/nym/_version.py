"""The version of the package nym: the project's version (checked against
project() in CMakeLists.txt when the build is configured)."""

__version__ = "0.1.0"
