"""Iteration over a table's lines."""


def lines(table):
    for index in range(len(table)):
        yield table[index]
