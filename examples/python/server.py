#!/usr/bin/env python3
"""A nym server in Python. Z_UPPER gives back the lines of the table LINES
in upper case and their number as COUNT; a call without lines gets the
exception NO_LINES.

    server.py -D<destination>
    server.py -a<program ID> -g<gateway host> -x<gateway service>

It registers, serves calls until the connection ends and registers again,
until it is stopped.
"""

import logging
import sys

import nym

server = nym.Server(options=sys.argv[1:])


@server.function("Z_UPPER", doc="Gives back LINES in upper case.\n"
                 "EXPORTING\n  COUNT   C(10)   the number of lines\n"
                 "TABLES\n  LINES            the lines\n")
def upper(call: nym.Call) -> None:
    lines = call.receive(tables=["LINES"]).tables["LINES"]
    if lines is None or len(lines) == 0:
        raise nym.Raise("NO_LINES", "the table LINES holds no lines")
    answer = nym.Table(lines.width, (line.upper() for line in lines))
    call.reply(parameters={"COUNT": str(len(answer))}, tables={"LINES": answer})


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(message)s")
    server.serve_forever()
