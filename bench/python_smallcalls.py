"""Small calls from Python: the caller side of bench/smallcalls in the
module nym. Opens DESTINATION (from the file NYM_INI names), then makes
CALLS calls of ECHO with a short parameter and a one-line table of 80
bytes, checks every answer and prints "calls=N seconds=S per_second=R".

    python3 bench/python_smallcalls.py DESTINATION CALLS
"""

import sys
import time

import nym

WIDTH = 80


def main():
    destination, calls = sys.argv[1], int(sys.argv[2])
    line = nym.Table(WIDTH, [b"x" * WIDTH])
    tables = {"LINE": line}
    imports = {"OUT": 15}
    with nym.connect(destination) as connection:
        call = connection.call
        start = time.perf_counter()
        for i in range(calls):
            sent = b"%015u" % i
            reply = call("ECHO", {"IN": sent}, imports, tables)
            if reply["OUT"] != sent or len(line) != 1:
                print(f"python_smallcalls: call {i}: wrong answer", file=sys.stderr)
                return 1
        seconds = time.perf_counter() - start
    print(f"calls={calls} seconds={seconds:.6f} per_second={calls / seconds:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
