"""Iteration over a table's lines."""

from typing import Any, Iterator, Protocol, TypeVar

_L = TypeVar("_L", covariant=True)


class _Lines(Protocol[_L]):
    def __len__(self) -> int: ...

    def __getitem__(self, index: int) -> _L: ...


def lines(table: _Lines[Any]) -> Iterator[Any]:
    for index in range(len(table)):
        yield table[index]
