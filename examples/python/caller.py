#!/usr/bin/env python3
"""Calls Z_UPPER at a destination with the lines read from standard input,
and prints the lines that come back.

    caller.py DESTINATION < lines.txt
"""

import sys

import nym


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: caller.py DESTINATION < lines.txt", file=sys.stderr)
        return 2
    lines = nym.Table(72, (line.rstrip(b"\n") for line in sys.stdin.buffer))
    try:
        with nym.connect(sys.argv[1]) as connection:
            reply = connection.call("Z_UPPER", imports={"COUNT": 10}, tables={"LINES": lines})
    except nym.RemoteError as raised:
        print(f"exception {raised}", file=sys.stderr)
        return 1
    except nym.Error as failed:
        print(failed, file=sys.stderr)
        return 1
    print(f"{int(reply['COUNT'])} lines")
    for line in lines:
        sys.stdout.buffer.write(bytes(line).rstrip() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
