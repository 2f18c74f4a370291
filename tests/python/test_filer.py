"""A Python caller to nymfiler: a file written and checked, the ways a
destination is named, and what fails."""

import pytest

import nym


def write_file(connection, path, lines, append=False):
    table = nym.Table(80, lines)
    exports = {"FILE": str(path)}
    if append:
        exports["APPEND"] = "X"
    connection.call("ZQEL_WRITE_FILE", exports=exports, tables={"FILEDATA": table})
    return table


def test_python_caller_writes_a_file_through_nymfiler(network, tmp_path):
    network.start_filer()
    target = tmp_path / "out.dat"
    with nym.connect(network.FILER) as connection:
        returned = write_file(connection, target, ["first", b"second", "x" * 90])
        write_file(connection, target, ["third"], append=True)
    records = [b"first", b"second", b"x" * 80, b"third"]
    assert target.read_bytes() == b"".join(r.ljust(80) for r in records)
    # The table comes back unchanged, lines as they were sent.
    assert [bytes(line).rstrip() for line in returned] == records[:3]


@pytest.mark.parametrize("how", ["destination", "program_id", "options"])
def test_a_connection_is_opened_by_destination_program_id_or_options(network, tmp_path, how):
    network.start_filer()
    gateway = ("127.0.0.1", network.port)
    opened = {
        "destination": lambda: nym.connect(network.FILER, user="ALICE", client="001"),
        "program_id": lambda: nym.connect(program_id=network.program_id, gateway=gateway),
        "options": lambda: nym.connect(options=["-d", network.FILER, "-t"]),
    }[how]
    with opened() as connection:
        write_file(connection, tmp_path / "f", ["x"])
        assert not connection.closed
    assert connection.closed
    assert (tmp_path / "f").read_bytes() == b"x".ljust(80)


def test_a_server_abort_is_a_call_error_with_its_message(network):
    network.start_filer()
    with nym.connect(network.FILER) as connection:
        with pytest.raises(nym.CallError) as failed:
            connection.call("ZQEL_WRITE_FILE", exports={"FILE": ""})
    assert failed.value.message == "no filename given"
    assert failed.value.operation == "NymCallReceive"
    assert failed.value.key


def test_an_unknown_function_is_a_remote_system_error(network):
    network.start_filer()
    with nym.connect(network.FILER) as connection:
        with pytest.raises(nym.RemoteSystemError) as raised:
            connection.call("Z_NOT_THERE")
        assert raised.value.name == "FUNCTION_NOT_FOUND"
        # The connection serves the next call.
        with pytest.raises(nym.RemoteSystemError):
            connection.call("Z_NOT_THERE")


@pytest.mark.parametrize("open_connection, key", [
    (lambda net: nym.connect("NO_SUCH_DESTINATION"), "NYM_ERROR_CONFIG"),
    (lambda net: nym.connect(options=["-d"]), "NYM_ERROR_ARGUMENT"),
])
def test_library_errors_carry_the_last_error(network, open_connection, key):
    with pytest.raises(nym.Error) as failed:
        open_connection(network)
    assert failed.value.key == key
    assert failed.value.message
    assert failed.value.operation in ("NymOpen", "NymConnArgv")


def test_nobody_registered_is_an_error_and_so_is_a_closed_connection(network):
    with pytest.raises(nym.Error) as failed:
        nym.connect(network.NOBODY).call("Z_ANY")
    assert failed.value.key
    network.start_filer()
    connection = nym.connect(network.FILER)
    connection.close()
    with pytest.raises(ValueError):
        connection.call("ZQEL_WRITE_FILE")


def test_bad_parameters_are_refused_before_anything_is_sent(network):
    network.start_filer()
    with nym.connect(network.FILER) as connection:
        for exports in ({"FILE": 1}, {"": "x"}, {"A\0B": "x"}):
            with pytest.raises((TypeError, ValueError)):
                connection.call("ZQEL_WRITE_FILE", exports=exports)
        with pytest.raises(TypeError):
            connection.call("ZQEL_WRITE_FILE", tables={"FILEDATA": "not a table"})
