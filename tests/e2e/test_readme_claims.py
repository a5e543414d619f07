"""The README's claims that a run can show, read from the README and checked against kestrin_tool
on the testbed, so that the README cannot drift from the program: the rows of its "Boxes" and
"Last lines" tables, the exit codes they name ("exit 4", "exit 2, 4 or 6"), the codes of its "Exit
codes" table and the order of a failed run's output it describes; and every error the README and
the pages of docs/ quote as a run's ("the error `TEXT`"), each shown by a case here or named in
QUOTED_ELSEWHERE with the suite that shows it.

Each case runs the tool in a state of the testbed and names the rows its run must show; every box
the run shows needs a row, every row the run matches must name the run's exit code when it names
any, and a run that ends without a fault ends with a line of the row it names. Every row of the
two tables is shown by a case here or named in NOT_RUN_HERE with the suite that shows it.

Runs inside testbed/run; needs what test_tool needs (KESTRIN_BUILD_DIR, the exit probe)."""

import os
import re
import subprocess
import tempfile
import unittest

from test_tool import CODE, LOGIN, PASSWORD, SOURCE, TOKEN, ToolCase

README = os.path.join(SOURCE, "README.md")
DOCS = [README] + sorted(os.path.join(SOURCE, "docs", name) for name in os.listdir(os.path.join(SOURCE, "docs"))
                         if name.endswith(".md"))
PLACEHOLDERS = ("ADDRESS", "PORT", "HOST", "NAME", "PROXY", "SCHEMES", "RESULT", "LOGIN", "N")
KB_START = "To get more information about connection verification tool"
PROXY = "-x=http://proxy.kestrin.example:3128"
ERROR_RECORD = re.compile(r"^(?:\| )?[Ee]rror 0x[0-9a-fA-F]+: ")

# Rows whose line takes more than a few seconds of the testbed, or another program, to show: the
# suite that shows it.
NOT_RUN_HERE = {
    "TESTDATA.DAT could not be deleted": "test_tool (the test file's deletion refused)",
    "Waiting for the cloud storage server": "test_storage_faults (a storage that stops answering)",
    "The cloud storage stopped answering": "test_storage_faults (a storage that stops answering)",
    "... stalled: the bytes sent were not acknowledged": "test_storage_faults (a path that loses large packets)",
    "... stalled: the proxy took the bytes sent": "test_storage_faults (a black hole behind the proxy)",
    "The link to the cloud storage moves too slowly": "test_storage_faults (a link too slow for one block)",
    "The connection to the cloud storage": "test_storage_faults (links cut during the speed test)",
    "The certificate presented for": "test_tls_interception (squid inspecting TLS)",
    "A device on the way may be inspecting TLS": "test_tls_interception (a CA the build does not hold, no proxy)",
    "... This machine has no certificate store": "the launcher's empty-root tests (kestrin_packed in a root without "
                                                 "a store)",
    "The proxy PROXY:PORT refused ... to ADDRESS:PORT": "test_tool (RefusedPortCases: squid and Apache "
                                                        "refusing a port)",
    "Interrupted.": "test_tool_interrupts",
    "The check was interrupted.": "the launcher's end-to-end tests (kestrin_packed)",
    "Failed to execute command": "the launcher's end-to-end tests (kestrin_packed)",
    "Access to the file is denied.": "the launcher's end-to-end tests (kestrin_packed)",
    "Programs may not run in": "the launcher's empty-root tests (kestrin_packed in a root whose /tmp is noexec)",
    "TMPDIR names FOLDER, which does not exist": "the launcher's empty-root tests (a TMPDIR that does not exist)",
    "There is not enough space in FOLDER": "the launcher's empty-root tests (a TMPDIR on a small file system)",
    "The tool could not be started from": "the launcher's unit tests (a start refused by a security rule)",
    "Note: the environment variable": "test_tool (MachineHints: a proxy in the environment)",
    "Warning: the log cvt_event.log": "test_tool (MachineHints: a folder the tool cannot write)",
    "Warning: the log cvt_curl.log": "test_tool (MachineHints: a second run in the same folder)",
    "The password must be typed on a terminal": "test_tool (a run without a terminal)",
    "N addresses did not connect at the first attempt": "test_tool (ALimitOfConnectionsAtOnce: a firewall's limit "
                                                        "of connections at once)",
}

# The errors the docs quote (the start of each) and the case of CASES whose run shows each.
QUOTED_BY_CASE = {
    "invalid_grant: The registration token is not valid.": "a token the service does not know",
    "The login or password is incorrect.": "refused token",
    "The proxy PROXY:PORT asks this machine to sign in to the network": "captive portal",
    "The proxy PROXY:PORT refused to open a tunnel to HOST:PORT": "proxy forbids the REST host",
    "The TLS connection to HOST:PORT was cut right after": "TLS cut through the proxy",
}
# Errors the docs quote whose run takes another program or more of the testbed: the suite that shows
# it.
QUOTED_ELSEWHERE = {}


def quoted_errors(path):
    """The errors a page quotes as a run's: the texts in backquotes right after "the error"."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"\s+", " ", f.read())
    return re.findall(r"\bthe error `([^`]+)`", text)


def readme_table(readme, heading):
    """The rows of the first table after the heading, as lists of cells."""
    lines = readme.splitlines()
    start = lines.index(heading)
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]
            if not set(cells[0]) <= set("-: "):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the header


# The words that stand for one word: a host, a port or an address holds no blank.
ONE_WORD = ("ADDRESS", "PORT", "HOST")


def text_pattern(text):
    """A README text as a pattern: the words in capitals stand for any text (ONE_WORD for a text
    without blanks), "..." for any rest."""
    parts = re.split(r"(\.\.\.|\b(?:%s)\b)" % "|".join(PLACEHOLDERS), text)
    return "".join(".*" if p == "..." else r"\S+?" if p in ONE_WORD else ".+?" if p in PLACEHOLDERS
                   else re.escape(p) for p in parts)


class Row:
    def __init__(self, cells):
        self.texts = re.findall(r"`([^`]+)`", cells[0])
        self.key = self.texts[0]
        self.patterns = [re.compile(text_pattern(t)) for t in self.texts]
        # The exit codes the row names: "exit 4", "exit 2, 4 or 6".
        self.codes = set()
        for group in re.findall(r"\bexit (\d+(?:(?:, | or )\d+)*)", " ".join(cells[1:])):
            self.codes.update(int(code) for code in re.findall(r"\d+", group))

    def matches_box(self, text):
        return any(p.fullmatch(text) for p in self.patterns)

    def matches_line(self, line):
        """Whether a line of output is the row's line: a record of an error chain counts by its
        text ("Error 0x...: TEXT", "| error 0x...: TEXT")."""
        line = ERROR_RECORD.sub("", line)
        return any(p.match(line) or (t.startswith("...") and p.search(line))
                   for p, t in zip(self.patterns, self.texts))


def boxes_of(lines):
    """The texts of the boxes among the lines, with the index of each box's text line."""
    found = []
    for i in range(2, len(lines) - 2):
        line = lines[i]
        if line.startswith("# ") and line.endswith(" #") and set(lines[i - 2]) == {"#"} and \
                len(lines[i - 2]) == len(line) and lines[i + 2] == lines[i - 2]:
            found.append((line[2:-2], i))
    return found


# (name, scenarios and settings, tool arguments, answers at the prompts, rows the run must show:
# the start of each row's first text).
CASES = [
    ("certificate checks skipped", (), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (),
     ["Certificate checks are skipped"]),
    ("no folder 1", ("no-folder-one",), ["-u=" + LOGIN, "-t=" + TOKEN], (),
     ["Speed test is skipped: ...", "Exiting."]),
    ("free space low", ("small-quota",), ["-u=" + LOGIN, "-t=" + TOKEN], (),
     ["Speed test is skipped: ...", "Exiting."]),
    ("no storage entry", ("no-storage-entry",), ["-u=" + LOGIN, "-t=" + TOKEN], (),
     ["Failed to find any registered storage server", "Exiting."]),
    ("no login", (), [], (), ["User is not specified"]),
    ("option without its value", (), ["-u", LOGIN], (), ["Fail to parse command line."]),
    ("refused token", ("token-rejected",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (), [KB_START]),
    ("a token the service does not know", (), ["-u=" + LOGIN, "-t=not-a-registration-token", "-c=none"], (),
     [KB_START]),
    ("refused password", ("wrong-password",), ["-u=" + LOGIN, "-c=none"], ["not-the-password"],
     [KB_START, "The provided credentials are invalid."]),
    ("prompt cancelled", (), ["-u=" + LOGIN], [None], [KB_START, "You press cancel in the password dialog."]),
    ("storage server down", ("storage-down",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (),
     ["Can't connect to storage server", KB_START, "Can't connect to some servers"]),
    ("rpc server down", ("rpc-down",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (),
     ["Can't connect to rpc server", "Certificate checks are skipped"]),
    ("REST host unresolved", (), ["-u=" + LOGIN, "-t=" + TOKEN, "-h=nohost.invalid"], (),
     [KB_START, "Can't resolve host"]),
    ("REST host refusing", ("rest-down",), ["-u=" + LOGIN, "-t=" + TOKEN], (),
     [KB_START, "Can't connect to HOST:PORT. Please"]),
    ("proxy refusing", ("proxy-down",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "Can't connect to HOST:PORT using proxy"]),
    ("proxy unresolved", (), ["-u=" + LOGIN, "-t=" + TOKEN, "-x=nohost.invalid:3128"], (),
     [KB_START, "Can't connect to proxy server"]),
    ("host list 503", ("hosts-503",), ["-u=" + LOGIN, "-t=" + TOKEN], (), [KB_START, "Can't connect to the host"]),
    ("misspelt certificate mode", (), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=atuo"], (),
     [KB_START, "No speetest done"]),
    ("no agent for -c=local", (), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=local"], (), [KB_START, "No speetest done"]),
    ("second factor and no agent", ("2fa",), ["-u=" + LOGIN], [PASSWORD, CODE], [KB_START, "No speetest done"]),
    ("captive portal", ("portal-511",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "The proxy PROXY:PORT asks this machine to sign in"]),
    ("proxy sign-in page", ("portal-302",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "... the proxy answered"]),
    ("proxy wants Negotiate", ("proxy-negotiate",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "The proxy PROXY:PORT asks for a sign-in by"]),
    ("TLS cut", ("reg-tls-cut",), ["-u=" + LOGIN, "-t=" + TOKEN], (), [KB_START, "The TLS connection to"]),
    ("TLS cut through the proxy", ("reg-tls-cut",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "The TLS connection to"]),
    ("option pasted with an en dash", ("small-quota",), ["-u=" + LOGIN, "-t=" + TOKEN, "\u2013c=none"], (),
     ["Warning: the argument", "Exiting."]),
    ("auto with a second factor", ("2fa",), ["-u=" + LOGIN, "-c=auto"], [PASSWORD, CODE],
     ["Certificate mode 'auto'", KB_START]),
    ("proxy forbids the REST host", ("proxy-refuse",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "The proxy PROXY:PORT refused to open a tunnel"]),
    ("page in place of a tunnel", ("portal-200",), ["-u=" + LOGIN, "-t=" + TOKEN, PROXY], (),
     [KB_START, "The proxy PROXY:PORT answered the request for a tunnel"]),
    ("no route to the storage", ("storage-v6-unrouted",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (),
     ["Can't connect to storage server", KB_START, "This machine has no route to", "Can't connect to some servers"]),
    ("a firewall that rejects the storage", ("storage-rejected",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], (),
     ["Can't connect to storage server", KB_START, "A firewall or router on the way to",
      "Can't connect to some servers"]),
    ("nothing answers at the storage's address", ("storage-no-neighbour",), ["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"],
     (), ["Can't connect to storage server", KB_START, "Nothing answers at", "Can't connect to some servers"]),
]


class ReadmeClaims(ToolCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        cls.box_rows = [Row(cells) for cells in readme_table(readme, "### Boxes")]
        cls.line_rows = [Row(cells) for cells in readme_table(readme, "### Last lines")]
        cls.exit_codes = {int(cells[0]) for cells in readme_table(readme, "### Exit codes") if cells[0].isdigit()}
        cls.quoted = {(os.path.relpath(page, SOURCE), text) for page in DOCS for text in quoted_errors(page)}

    def quotes_shown_by(self, name):
        """The quoted errors (page, text) the case `name` shows."""
        return [(page, text) for page, text in sorted(self.quoted)
                if any(text.startswith(start) and case == name for start, case in QUOTED_BY_CASE.items())]

    def row(self, start):
        rows = [r for r in self.box_rows + self.line_rows if r.key.startswith(start)]
        self.assertEqual(len(rows), 1, "README rows starting %r: %d" % (start, len(rows)))
        return rows[0]

    def run_refused(self, args):
        """A command line refused before any log exists (run_tool wants the logs): the code and
        the two streams."""
        folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        done = subprocess.run([os.path.join(self.tool_dir, "kestrin_tool")] + args, cwd=folder,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        self.assertEqual(os.listdir(folder), [])  # no log file
        run = type("Run", (), {})()
        run.code, run.out, run.err = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        return run

    def check(self, name, scenarios, args, answers, expected):
        self.reset()
        if scenarios:
            self.configure(*scenarios)
        refused = "-u" in args  # an option without its value: refused before the logs begin
        run = self.run_refused(args) if refused else self.run_tool(args, answers=answers)
        out_lines = [line.rstrip("\r") for line in run.out.splitlines()]
        lines = out_lines + [line.rstrip("\r") for line in run.err.splitlines()]
        shown = boxes_of(out_lines)
        what = "%s: exit %d\n%s\n%s" % (name, run.code, run.out, run.err)
        self.assertIn(run.code, self.exit_codes, what)
        # Every box shown has its row, which names the run's exit code when it names any.
        for text, _ in shown:
            rows = [r for r in self.box_rows if r.matches_box(text)]
            self.assertTrue(rows, "no row of Boxes for %r\n%s" % (text, what))
            for r in rows:
                if r.codes:
                    self.assertIn(run.code, r.codes, "the row of %r says exit %s\n%s" % (text, r.codes, what))
        for start in expected:
            r = self.row(start)
            if r in self.box_rows:
                self.assertTrue(any(r.matches_box(text) for text, _ in shown), "no box of %r\n%s" % (r.key, what))
            else:
                self.assertTrue(any(r.matches_line(line) for line in lines), "no line of %r\n%s" % (r.key, what))
            if r.codes:
                self.assertIn(run.code, r.codes, "the row of %r says exit %s\n%s" % (r.key, r.codes, what))
        last_row = self.row(expected[-1])
        if run.code == 0 and last_row in self.line_rows:
            # A run without a fault ends with the line of the last row named, on standard output
            # or standard error.
            ends = [[line for line in stream if line.strip()][-1:] for stream in (out_lines, lines[len(out_lines):])]
            self.assertTrue(any(last_row.matches_line(end[0]) for end in ends if end), "last lines %r\n%s" % (ends, what))
        # Each error the docs quote from this run is one of its lines, as quoted.
        for page, text in self.quotes_shown_by(name):
            quote = Row(["`%s`" % text])
            self.assertTrue(any(quote.matches_line(line) for line in lines),
                            "%s quotes the error %r, which the run does not show\n%s" % (page, text, what))
        if not refused:
            self.check_order(run, shown, what)

    def check_order(self, run, shown, what):
        """The README's order of a failed run: the storage and rpc boxes, the error, the
        knowledge-base box, the box naming the failure; in cvt_event.log."""
        kb = [i for text, i in shown if text.startswith(KB_START)]
        if not kb:
            return
        log = [line.rstrip("\r") for line in run.log("cvt_event.log").splitlines()]
        texts = [(text, [i for i, line in enumerate(log) if line.endswith("# " + text + " #")]) for text, _ in shown]
        where = {text: found[0] for text, found in texts if found}
        kb_text = [text for text, _ in shown if text.startswith(KB_START)][0]
        self.assertIn(kb_text, where, what)
        kb_at = where[kb_text]
        for text, at in where.items():
            if text.startswith("Can't connect to storage server") or text.startswith("Can't connect to rpc server"):
                self.assertLess(at, kb_at, "%r after the knowledge-base box\n%s" % (text, what))
            elif text != kb_text:
                self.assertGreater(at, kb_at, "%r before the knowledge-base box\n%s" % (text, what))
        # The error (logged at level 4 with its chain) stands between the servers' boxes and the
        # knowledge-base box.
        errors = [i for i, line in enumerate(log[:kb_at]) if "Error 0x" in line or "error 0x" in line.lower()]
        self.assertTrue(errors, "no error before the knowledge-base box in cvt_event.log\n%s" % what)
        servers = [at for text, at in where.items() if "server" in text and "Please unblock" in text]
        for at in servers:
            self.assertLess(at, errors[-1], what)

    def test_each_case(self):
        for case in CASES:
            with self.subTest(case=case[0]):
                self.check(*case)

    def test_every_quoted_error_is_checked(self):
        self.assertTrue(self.quoted)
        names = {case[0] for case in CASES}
        self.assertLessEqual(set(QUOTED_BY_CASE.values()), names)
        for page, text in sorted(self.quoted):
            by_case = [start for start in QUOTED_BY_CASE if text.startswith(start)]
            elsewhere = [start for start in QUOTED_ELSEWHERE if text.startswith(start)]
            self.assertEqual(len(by_case) + len(elsewhere), 1, "%s quotes the error %r: checked by %s" %
                             (page, text, by_case + elsewhere or "no case"))

    def test_every_row_is_checked(self):
        covered = {start for case in CASES for start in case[4]}
        for r in self.box_rows + self.line_rows:
            by_case = any(r.key.startswith(start) for start in covered)
            elsewhere = [k for k in NOT_RUN_HERE if r.key.startswith(k)]
            self.assertTrue(by_case or elsewhere, "the README row %r is checked by no case" % r.key)
            self.assertFalse(by_case and elsewhere, r.key)


if __name__ == "__main__":
    unittest.main(verbosity=2)
