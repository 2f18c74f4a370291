"""nym.Table without a network: lines cut or blank-filled to the width,
indexing, views into the library's storage, and freeing."""

import resource

import pytest

import nym


@pytest.mark.parametrize("width, line, stored", [
    (5, b"abc", b"abc  "),          # shorter: blank-filled
    (5, b"abcdefg", b"abcde"),      # longer: cut
    (5, b"", b"     "),             # empty: all blanks
    (3, "é", "é ".encode()),        # str goes as UTF-8
    (4, bytearray(b"xy"), b"xy  "),  # any bytes-like object
    (4, memoryview(b"12345"), b"1234"),
    (2, b"a\0", b"a\0"),            # bytes are kept as they are
])
def test_a_line_is_cut_or_blank_filled_to_the_width(width, line, stored):
    table = nym.Table(width)
    table.append(line)
    assert len(table) == 1
    assert bytes(table[0]) == stored
    assert table.tobytes() == stored


@pytest.mark.parametrize("width, data, lines", [
    (4, b"abcdefgh", [b"abcd", b"efgh"]),
    (4, b"abcdef", [b"abcd", b"ef  "]),  # the last piece is blank-filled
    (3, b"", []),
])
def test_from_bytes_cuts_data_into_lines(width, data, lines):
    table = nym.Table.from_bytes(width, data)
    assert [bytes(line) for line in table] == lines


def test_lines_are_indexed_from_zero_and_from_the_end():
    table = nym.Table(2, ["a", "b", "c"])
    assert [bytes(table[i]) for i in (0, 2, -1, -3)] == [b"a ", b"c ", b"c ", b"a "]
    for index in (3, -4):
        with pytest.raises(IndexError):
            table[index]


def test_a_line_view_writes_into_the_table_and_keeps_it_alive():
    table = nym.Table(3, ["abc"])
    view = table[0]
    view[0:1] = b"X"
    del table  # the view still holds the table
    assert bytes(view) == b"Xbc"


@pytest.mark.parametrize("arguments, error", [
    ((0,), ValueError),
    ((-1,), ValueError),
    ((3, [1]), TypeError),
    ((3, None, "A\0B"), ValueError),
])
def test_bad_tables_are_refused(arguments, error):
    with pytest.raises(error):
        nym.Table(*arguments)


def test_freed_tables_do_not_grow_the_process():
    def make_tables(count):
        for _ in range(count):
            table = nym.Table(80)
            table.append(b"x" * 80)
            assert len(table) == 1

    make_tables(20_000)  # the allocator settles
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    make_tables(200_000)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    # Kept tables would hold at least 200,000 x 80 bytes (15 MiB).
    assert grown_kib < 4 * 1024
