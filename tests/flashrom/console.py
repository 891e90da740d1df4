#!/usr/bin/env python3
"""Talks to the board's console on a pseudo-terminal between flashrom runs.

  console.py PTY STEP...

Steps, in order: `send:TEXT` (C escapes allowed: \\r, \\x00), `expect:TEXT`
(wait up to 10 s for TEXT in what arrived since the last expect),
`quiet:SECONDS` (read for that long). What arrived goes to standard output
at the end; a missing expected text fails with exit status 1.
"""
import os
import sys
import termios
import time
import tty


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    # TCSANOW: a flush would drop what the board sent before the open.
    tty.setraw(fd, termios.TCSANOW)
    os.set_blocking(fd, False)
    seen = b""
    pending = b""

    def read_for(seconds, until=None):
        nonlocal pending, seen
        end = time.time() + seconds
        while time.time() < end:
            try:
                data = os.read(fd, 4096)
                pending += data
                seen += data
            except BlockingIOError:
                time.sleep(0.02)
            if until is not None and until in pending:
                return True
        return until is None

    for step in sys.argv[2:]:
        kind, _, text = step.partition(":")
        value = text.encode().decode("unicode_escape").encode("latin-1")
        if kind == "send":
            os.write(fd, value)
        elif kind == "expect":
            if not read_for(10, value):
                sys.stdout.write(seen.decode("latin-1"))
                print(f"\nconsole.py: no {text!r} from the board", file=sys.stderr)
                return 1
            pending = pending[pending.index(value) + len(value):]
        elif kind == "quiet":
            read_for(float(text))
        else:
            print(f"console.py: unknown step {step!r}", file=sys.stderr)
            return 2
    sys.stdout.write(seen.decode("latin-1"))
    return 0


sys.exit(main())
