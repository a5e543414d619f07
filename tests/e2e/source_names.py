"""Names the programs declare in their sources (thread names and the like), read from there so
that the end-to-end tests never write them a second time."""

import os
import re

_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def declared_text(header, constant):
    """The text of `inline constexpr char <constant>[] = "...";` in `header` (a path below the
    source tree, such as "src/net/socket_address.h")."""
    path = os.path.join(_SOURCE, header)
    with open(path, encoding="utf-8") as f:
        found = re.search(r'\b%s\[\] = "([^"]+)";' % re.escape(constant), f.read())
    if found is None:
        raise AssertionError("no %s in %s" % (constant, path))
    return found.group(1)
