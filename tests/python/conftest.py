"""A nym network on loopback for the Python module's tests: one nymgw on a
port of the system's choice, servers (nymfiler, Python servers) registered
under a program ID of the test's own, and callers (nymcall, Python). Every
process is bounded in time and killed when its test ends.

Environment (set by ctest): NYM_BIN, the build's bin/; NYM_PYTHONPATH, the
build's python/; NYM_EXAMPLES, the examples/python folder. NYM_PYTHON_TEST_BIN,
when set, takes the place of NYM_BIN.
"""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
# scripts/test points NYM_PYTHON_TEST_BIN at the sanitizer build's programs,
# so that the optimised build need not make them too.
BIN = pathlib.Path(os.environ.get("NYM_PYTHON_TEST_BIN") or os.environ.get("NYM_BIN", ROOT / "build" / "bin"))
PYTHONPATH = pathlib.Path(os.environ.get("NYM_PYTHONPATH", ROOT / "build" / "python"))
EXAMPLES = pathlib.Path(os.environ.get("NYM_EXAMPLES", ROOT / "examples" / "python"))
SERVERS = HERE / "servers"

# How long one step (a registration, a call) may take before the test gives
# up on it: generous, for a busy machine.
STEP_LIMIT = 60.0
POLL_PAUSE = 0.02

if str(PYTHONPATH) not in sys.path:
    sys.path.insert(0, str(PYTHONPATH))


def wait_until(condition, limit=STEP_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(POLL_PAUSE)
    return condition()


def read_or_empty(path):
    try:
        return pathlib.Path(path).read_bytes()
    except OSError:
        return b""


class Network:
    """The gateway, its destinations and the processes of one test."""

    FILER = "FILER"  # the destination of the servers registered here
    NOBODY = "NOBODY"  # a program ID that nobody registers

    def __init__(self, directory, name):
        self.dir = pathlib.Path(directory)
        self.program_id = f"py.{name}.{os.getpid()}"
        self.processes = []
        self.gateway = self._start(
            [str(BIN / "nymgw"), "--listen", "127.0.0.1:0", "--port-file", str(self.dir / "gateway.port")],
            "gateway")
        if not wait_until(lambda: read_or_empty(self.dir / "gateway.port").endswith(b"\n")):
            raise RuntimeError("nymgw did not write its port file: " + self.gateway_log())
        self.port = int(read_or_empty(self.dir / "gateway.port"))
        self.ini = self.dir / "zolnym.ini"
        gateway = f"GATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE={self.port}\n"
        self.ini.write_text(f"[{self.FILER}]\nTYPE=R\nPROGRAM_ID={self.program_id}\n{gateway}\n"
                            f"[{self.NOBODY}]\nTYPE=R\nPROGRAM_ID={self.program_id}.nobody\n{gateway}")

    def env(self):
        env = dict(os.environ)
        env["NYM_INI"] = str(self.ini)
        env["PYTHONPATH"] = str(PYTHONPATH)
        return env

    def _start(self, args, name):
        log = open(self.dir / f"{name}.log", "wb")
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   cwd=self.dir, env=self.env() if hasattr(self, "ini") else None)
        log.close()
        process.log_path = self.dir / f"{name}.log"
        self.processes.append(process)
        return process

    def start_process(self, args, name):
        """Starts a program in the network's folder; its output goes to
        process.log_path."""
        return self._start(args, name)

    def gateway_log(self):
        return read_or_empty(self.dir / "gateway.log").decode(errors="replace")

    def registrations(self):
        return self.gateway_log().count(f"registered program {self.program_id} from")

    def wait_for_registrations(self, count):
        return wait_until(lambda: self.registrations() >= count)

    def register_args(self):
        return ["-a", self.program_id, "-g", "127.0.0.1", "-x", str(self.port)]

    def start_server(self, args, name):
        """Starts a server and waits for its registration."""
        before = self.registrations()
        process = self._start(args, name)
        if not self.wait_for_registrations(before + 1):
            raise RuntimeError(f"{name} did not register: {read_or_empty(process.log_path)!r}\n"
                               + self.gateway_log())
        return process

    def start_filer(self):
        return self.start_server([str(BIN / "nymfiler")] + self.register_args(), "nymfiler")

    def start_python_server(self, script, args=(), name=None):
        return self.start_server([sys.executable, str(script)] + list(args), name or pathlib.Path(script).stem)

    def run(self, args, input=b""):
        """Runs a program to its end in the network's folder, bounded."""
        return subprocess.run(args, input=input, capture_output=True, cwd=self.dir, env=self.env(),
                              timeout=STEP_LIMIT)

    def nymcall(self, *args, input=b""):
        return self.run([str(BIN / "nymcall")] + list(args), input=input)

    def python(self, script, *args, input=b""):
        return self.run([sys.executable, str(script)] + list(args), input=input)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
            process.wait()


@pytest.fixture
def network(tmp_path, request, monkeypatch):
    """A gateway for this test; NYM_INI of this process names its
    destinations, so callers in the test process find them too."""
    name = "".join(c if c.isalnum() else "_" for c in request.node.name)[:40]
    net = Network(tmp_path, name)
    monkeypatch.setenv("NYM_INI", str(net.ini))
    try:
        yield net
    finally:
        net.stop()


@pytest.fixture
def functions_server(network, tmp_path, monkeypatch):
    """servers/functions_server.py registered in the network; its marks
    folder is the process's attribute marks."""
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("NYM_TEST_MARKS", str(marks))
    process = network.start_python_server(SERVERS / "functions_server.py", network.register_args())
    process.marks = marks
    return process
