"""The vectors the firmware binds by name, read from the one list the board
image's vector table and the simulator's native runner are built from
(platform/include/platform/vector_list.h)."""

import os
import re

VECTOR_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "platform", "include",
                           "platform", "vector_list.h")

_ENTRY = re.compile(r'^WIRROW_VECTOR\(\s*(\w+)\s*,\s*(\d+)\s*,\s*"([^"]*)"\s*\)')


def bound_vectors(path=VECTOR_LIST):
    """(handler, exception number, label) for each entry, in the file's order."""
    entries = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            match = _ENTRY.match(line.strip())
            if match:
                entries.append((match.group(1), int(match.group(2)), match.group(3)))
    if not entries:
        raise ValueError("%s lists no vectors" % path)
    return entries
