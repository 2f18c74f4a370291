"""The module's own words without a network: arguments refused with
TypeError or ValueError naming them, lines of text cut at a character
boundary, slices and assignment of table lines, help texts that explain
each class and method, and the version."""

import inspect
import re

import pytest

import nym


@pytest.mark.parametrize("make, error, words", [
    # Widths: an int from 1 to 2**31-1.
    (lambda: nym.Table(2**31), ValueError, "width must be from 1 to 2147483647, not 2147483648"),
    (lambda: nym.Table(0), ValueError, "width must be from 1 to 2147483647, not 0"),
    (lambda: nym.Table("80"), TypeError, "width must be an int, not str"),
    (lambda: nym.Table(None), TypeError, "width must be an int, not NoneType"),
    (lambda: nym.Table(True), TypeError, "width must be an int, not bool"),
    (lambda: nym.Table.from_bytes(-1, b""), ValueError, "width must be from 1"),
    (lambda: nym.Table.from_bytes(4, "text"), TypeError, "data must be a bytes-like object, not str"),
    (lambda: nym.Table(4, name=7), TypeError, "name must be a str, not int"),
    # One str or bytes object is no iterable of lines.
    (lambda: nym.Table(10, "abc"), TypeError, "lines must be an iterable of lines, not one str"),
    (lambda: nym.Table(10, b"abc"), TypeError, "lines must be an iterable of lines, not one bytes"),
    (lambda: nym.Table(10, bytearray(b"abc")), TypeError, "not one bytearray"),
    (lambda: nym.Table(10).extend("abc"), TypeError, "lines must be an iterable of lines, not one str"),
    (lambda: nym.Table(10, 5), TypeError, "lines must be an iterable of lines, not int"),
    (lambda: nym.Table(10, [1]), TypeError, "a table line must be bytes, str or a bytes-like object"),
    (lambda: nym.Table(4, ["a"])["0"], TypeError, "a line index must be an int or a slice, not str"),
    (lambda: nym.Table(4, ["a"]).__setitem__(slice(0, 1), ["a", "b"]), ValueError,
     "a slice of 1 lines cannot take 2"),
    (lambda: nym.Table(4, ["a"]).__setitem__(slice(0, 1), "ab"), TypeError, "not one str"),
])
def test_bad_arguments_are_refused_in_pythons_words(make, error, words):
    with pytest.raises(error) as refused:
        make()
    assert words in str(refused.value)


@pytest.mark.parametrize("width, text, stored", [
    (3, "ééé", b"\xc3\xa9 "),               # cut before the character that does not fit whole
    (4, "ééé", b"\xc3\xa9\xc3\xa9"),        # fits exactly at a boundary
    (5, "a€b", "a€b".encode()),             # 5 bytes: fits
    (4, "a€b", b"a\xe2\x82\xac"),           # the cut falls after a whole character
    (3, "a€b", b"a  "),                     # the euro sign (3 bytes) does not fit after a
    (2, "😀", b"  "),                       # nothing of a 4-byte character
    (3, b"\xc3\xa9\xc3\xa9", b"\xc3\xa9\xc3"),  # bytes are cut where the width says
])
def test_text_is_cut_at_a_character_boundary(width, text, stored):
    table = nym.Table(width, [text])
    table.append(text)
    table[1] = text
    assert [bytes(line) for line in table] == [stored, stored]


def test_slices_of_a_table_are_views_and_lines_can_be_assigned():
    table = nym.Table(3, ["a", "b", "c", "d"])
    assert [bytes(line) for line in table[1:3]] == [b"b  ", b"c  "]
    assert [bytes(line) for line in table[::-2]] == [b"d  ", b"b  "]
    assert table[5:] == []
    view = table[0:1][0]
    view[0:1] = b"X"                       # a view of a slice writes into the table
    assert bytes(table[0]) == b"X  "
    del view
    table[-1] = b"long line"               # cut to the width
    table[1] = bytearray(b"y")             # blank-filled
    table[2:4] = ["p", "q"]
    assert table.tobytes() == b"X  y  p  q  "
    with pytest.raises(IndexError):
        table[4] = "x"
    assert len(table) == 4                 # assignment never appends


PUBLIC_CLASSES = [nym.Table, nym.CallTable, nym.Reply, nym.Connection, nym.Call, nym.ServerConnection,
                  nym.Server, nym.Error, nym.CallError, nym.Timeout, nym.RemoteError, nym.RemoteSystemError,
                  nym.Raise]


def public_methods(cls):
    for name, member in vars(cls).items():
        if name.startswith("_") and name not in ("__init__", "__getitem__", "__setitem__", "__len__",
                                                 "__contains__", "__iter__"):
            continue
        yield name, member


@pytest.mark.parametrize("cls", PUBLIC_CLASSES, ids=lambda c: c.__name__)
def test_every_class_and_method_explains_itself(cls):
    assert cls.__doc__ and len(cls.__doc__.strip()) > 20, cls
    text = inspect.getdoc(cls) or ""
    assert "Initialize self" not in text
    for name, member in public_methods(cls):
        doc = inspect.getdoc(member) or ""
        assert doc.strip(), f"{cls.__name__}.{name} has no docstring"
        # Signatures name Python's types, never pybind11's or C++'s.
        assert not re.search(r"\bhandle\b\s*[,)=]|detail::|accessor|std::|\(self: ", doc), f"{cls.__name__}.{name}: {doc}"


def test_help_of_a_connection_names_the_types_of_its_arguments():
    text = nym.Connection.call.__doc__
    assert text.startswith("call(function: str, exports: Mapping[str, str | bytes | Buffer] | None = None,")
    assert "imports: Mapping[str, int] | None = None" in text
    assert "-> Reply" in text
    assert nym.Reply.__getitem__.__doc__.startswith("__getitem__(name: str) -> bytes")


def test_the_version_is_the_librarys():
    assert nym.__version__ == nym.library_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", nym.__version__)
