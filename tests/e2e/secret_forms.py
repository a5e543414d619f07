"""The forms a secret takes on the command line, for the end-to-end tests of both programs: each row
is run by kestrin_tool (tests/e2e/test_tool.py) and by kestrin_packed (tests/launcher/
packed_e2e_test.py), and its secrets must appear in no output and no log, in none of the forms a
program could make of them (as written, URL-escaped, inside Basic credentials)."""
import base64
import urllib.parse

LOGIN = "user@kestrin.example"
TOKEN = "kestrin-registration-token-0001"
HOST_USER = "hostuser"

# (name, arguments, secrets, the arguments as kestrin_packed's "Failed to execute command" line
# shows them). Every row fails (the testbed refuses the token, or the tool refuses the command
# line), so that the launcher shows its line. The user of the REST host's address (HOST_USER) is
# shown by that line alone: the tool's boxes and logs show the address without user information.
ROWS = [
    ("password glued to the letter",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-pGlued-P-S3cret"], ["Glued-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-p***"]),
    ("token glued to the letter",
     ["-u=" + LOGIN, "-tGlued-T-S3cret"], ["Glued-T-S3cret"],
     ["-u=" + LOGIN, "-t***"]),
    ("password as the next argument",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-p", "Apart-P-S3cret"], ["Apart-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-p", "***"]),
    ("empty password, then a value",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-p=", "Empty-P-S3cret"], ["Empty-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-p=", "***"]),
    ("the whole word",
     ["-u=" + LOGIN, "-t=" + TOKEN, "--password=Word-P-S3cret"], ["Word-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "--password=***"]),
    ("an empty proxy before the password",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-x=", "-p=AfterX-P-S3cret"], ["AfterX-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-x=", "-p=***"]),
    ("a proxy without value before the password",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-x", "-p=BareX-P-S3cret"], ["BareX-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-x", "-p=***"]),
    ("user information in the REST host",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-h=https://hostuser:Host-S3cret@api.kestrin.example"],
     ["Host-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-h=https://hostuser:***@api.kestrin.example"]),
    ("user information in a REST host nobody answers at",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-h=hostuser:Closed-S3cret@closed.kestrin.example"],
     ["Closed-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-h=hostuser:***@closed.kestrin.example"]),
    ("a REST host password with '#' after a digit",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-h=https://hostuser:4321#H2x-S3cret@api.kestrin.example"],
     ["4321#H2x-S3cret", "H2x-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-h=https://hostuser:***@api.kestrin.example"]),
    ("a REST host password with '/' and '?', at a host that does not resolve",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-h=hostuser:77/Sl?Q-S3cret@nohost.invalid"],
     ["77/Sl?Q-S3cret", "Sl?Q-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-h=hostuser:***@nohost.invalid"]),
    ("a password after an en dash",
     ["-u=" + LOGIN, "-t=" + TOKEN, "\u2013p=Dash-P-S3cret"], ["Dash-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "\u2013p=***"]),
    ("a proxy password after a minus sign",
     ["-u=" + LOGIN, "-t=" + TOKEN, "\u2212x=proxyuser:Minus-S3cret@proxy.kestrin.example:3128"], ["Minus-S3cret"],
     ["-u=" + LOGIN, "-t=***", "\u2212x=proxyuser:***@proxy.kestrin.example:3128"]),
    ("a password after a soft hyphen",
     ["-u=" + LOGIN, "-t=" + TOKEN, "\u00adp=Soft-P-S3cret"], ["Soft-P-S3cret"],
     ["-u=" + LOGIN, "-t=***", "\u00adp=***"]),
    ("a proxy password after a small em dash",
     ["-u=" + LOGIN, "-t=" + TOKEN, "\ufe58x=proxyuser:Small-S3cret@proxy.kestrin.example:3128"], ["Small-S3cret"],
     ["-u=" + LOGIN, "-t=***", "\ufe58x=proxyuser:***@proxy.kestrin.example:3128"]),
    ("proxy credentials, with the whole trace",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-v", "-x=http://proxyuser:Proxy-S3cret@proxy.kestrin.example:3128"],
     ["Proxy-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-v", "-x=http://proxyuser:***@proxy.kestrin.example:3128"]),
    ("proxy credentials in a list, in capitals",
     ["-u=" + LOGIN, "-t=" + TOKEN, "-x=HTTPS=HTTP://proxyuser:List-S3cret@proxy.kestrin.example:3128"],
     ["List-S3cret"],
     ["-u=" + LOGIN, "-t=***", "-x=HTTPS=HTTP://proxyuser:***@proxy.kestrin.example:3128"]),
]


def forms(secret, users=(HOST_USER, "proxyuser")):
    """The secret as written, URL-escaped, and inside the Basic credentials of each user."""
    found = {secret, urllib.parse.quote(secret, safe="")}
    for user in users:
        found.add(base64.b64encode(("%s:%s" % (user, secret)).encode()).decode())
    return found


def leaks(secrets, texts):
    """(secret, form) of each form of the secrets that one of the texts holds."""
    return [(secret, form) for secret in secrets + [TOKEN] for form in forms(secret)
            for text in texts if form in text]
