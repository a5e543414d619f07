"""testbed/run ctl: changes the settings of a running testbed through its control socket. It
imports only what that needs: tests run it many times, and each run starts an interpreter."""

import json
import sys

from .client import ControlError, Testbed as Client
from .config import SettingError

USAGE = "usage: testbed/run ctl (settings | set KEY=VALUE... | scenario NAME... | reset | problems | cipher [password|token])"


def ctl(argv):
    if not argv:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        client = Client.from_env()
        verb, rest = argv[0], argv[1:]
        if verb == "settings":
            answer = client.settings()
        elif verb == "set":
            texts = {}
            for item in rest:
                key, eq, text = item.partition("=")
                if not eq:
                    raise SettingError("expected KEY=VALUE, got %r" % item)
                texts[key] = text
            answer = client.set_texts(texts)
        elif verb == "scenario":
            answer = client.scenario(*rest)
        elif verb == "reset":
            answer = client.reset()
        elif verb == "problems":
            answer = client.problems()
        elif verb == "cipher":
            answer = client.cipher(*rest[:1])
        else:
            raise SettingError("unknown ctl command %r" % verb)
    except (ControlError, SettingError, OSError) as e:
        print("testbed ctl: %s" % e, file=sys.stderr)
        return 1
    print(json.dumps(answer, indent=2, sort_keys=True))
    return 0
