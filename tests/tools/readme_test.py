#!/usr/bin/env python3
"""The README documents every troubleshooting box the programs can show, the README's and
docs/'s relative links resolve, their prose lines are at most 100 characters and the README's
table rows at most 200.

A box text is read from the sources: the argument of each call that shows a box or adds one to an
outcome's list (`PrintTroubleShoot`, `PrintBox`, `Boxes.push_back`, `boxes.push_back`) in the
programs' folders. Its string literals and the catalogue messages it names (`Msg::NAME`, read from
resources/messages/*.msgs) make the text; code between them (an address, a variable) and `{N}`
placeholders stand for any text. Each such text must match the first cell of a row of the README's
"Boxes" table, where the placeholders are written as words (ADDRESS:PORT), and each row must match
a box of the sources.
"""
import re
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BOX_FOLDERS = ('src/tool', 'src/launcher')
BOX_CALL = re.compile(r'\b(PrintTroubleShoot|PrintBox|[Bb]oxes\s*\.\s*(?:push_back|emplace_back))\s*\(')
BOX_HEADING = re.compile(r'^#+\s+Boxes\s*$')
MSG_LINE = re.compile(r'^\s*(\w+)\s*(?:@\d+\s*)?(?::\s*narrow\s*)?=\s*"((?:[^"\\]|\\.)*)"\s*(?:#.*)?$')
MSG_REF = re.compile(r'\bMsg::(\w+)')
PLACEHOLDER_IN_TEXT = re.compile(r'\{\d+\}|%[-+ #0-9.]*[sdiuxX]')
LINK = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
MAX_PROSE_LINE = 100
MAX_README_ROW = 200

HOLE = object()  # Any text: a placeholder, or code between two literals.


# ---- C++ sources -------------------------------------------------------------------------------

def strip_comments(code):
    """The code with its comments blanked (line ends kept), string and character literals kept."""
    out = []
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if code.startswith('//', i):
            end = code.find('\n', i)
            end = n if end < 0 else end
            i = end
        elif code.startswith('/*', i):
            end = code.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(''.join(ch if ch == '\n' else ' ' for ch in code[i:end]))
            i = end
        elif c in '"\'':
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == '\\' else 1
            out.append(code[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def unescape(literal):
    """The text of a C string literal's body (the escapes the box texts use)."""
    simple = {'n': '\n', 't': '\t', 'r': '\r', '"': '"', "'": "'", '\\': '\\', '0': '\0'}
    return re.sub(r'\\(.)', lambda m: simple.get(m.group(1), m.group(1)), literal)


def call_argument(code, start):
    """The text between the "(" at `start` and its matching ")", or None when it is not closed."""
    depth = 0
    i, n = start, len(code)
    while i < n:
        c = code[i]
        if c in '"\'':
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == '\\' else 1
            i = j + 1
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                return code[start + 1:i]
        i += 1
    return None


def text_pieces(argument, messages):
    """The box text an argument makes, as a list of fixed texts and HOLEs; None when it holds no
    literal and no catalogue message. Braced lists (a FormatString's values) are not text."""
    pieces = []
    between = ''  # Code since the last piece.
    depth = 0
    i, n = 0, len(argument)
    while i < n:
        c = argument[i]
        if c == '"' and depth == 0:
            j = i + 1
            while j < n and argument[j] != '"':
                j += 2 if argument[j] == '\\' else 1
            if between.strip() and (pieces or '+' in between):
                pieces.append(HOLE)
            pieces.append(unescape(argument[i + 1:j]))
            between = ''
            i = j + 1
            continue
        if c == '"' or c == "'":  # A literal inside a braced list: skip it whole.
            j = i + 1
            while j < n and argument[j] != c:
                j += 2 if argument[j] == '\\' else 1
            i = j + 1
            continue
        if c == '{':
            depth += 1
        elif c == '}':
            depth -= 1
        elif depth == 0:
            ref = MSG_REF.match(argument, i)
            if ref and (i == 0 or not (argument[i - 1].isalnum() or argument[i - 1] == '_')):
                name = ref.group(1)
                if name not in messages:
                    raise KeyError(name)
                if between.strip() and (pieces or '+' in between):
                    pieces.append(HOLE)
                pieces.append(messages[name])
                between = ''
                i = ref.end()
                continue
            between += c
        i += 1
    if not any(piece is not HOLE for piece in pieces):
        return None
    if '+' in between:  # Text added after the last literal.
        pieces.append(HOLE)
    # Adjacent literals are one text; {N} and printf conversions inside it are holes.
    merged = []
    for piece in pieces:
        if piece is HOLE:
            merged.append(HOLE)
            continue
        parts = PLACEHOLDER_IN_TEXT.split(piece)
        for k, part in enumerate(parts):
            if k:
                merged.append(HOLE)
            if part:
                if merged and merged[-1] is not HOLE:
                    merged[-1] += part
                else:
                    merged.append(part)
    return merged


def catalogue_messages(root):
    messages = {}
    for path in sorted((root / 'resources' / 'messages').glob('*.msgs')):
        for line in path.read_text(encoding='utf-8').splitlines():
            m = MSG_LINE.match(line)
            if m:
                messages[m.group(1)] = unescape(m.group(2))
    return messages


def source_boxes(root):
    """(boxes, problems): each box a (pieces, where) pair, in source order."""
    messages = catalogue_messages(root)
    boxes, problems = [], []
    for folder in BOX_FOLDERS:
        for path in sorted((root / folder).glob('*.cc')) + sorted((root / folder).glob('*.h')):
            code = strip_comments(path.read_text(encoding='utf-8'))
            for call in BOX_CALL.finditer(code):
                where = f'{path.relative_to(root)}:{code.count(chr(10), 0, call.start()) + 1}'
                argument = call_argument(code, call.end() - 1)
                if argument is None:
                    problems.append(f'{where}: {call.group(1)}( is not closed')
                    continue
                try:
                    pieces = text_pieces(argument, messages)
                except KeyError as missing:
                    problems.append(f'{where}: Msg::{missing.args[0]} is in no resources/messages file')
                    continue
                if pieces is not None:
                    boxes.append((pieces, where))
                elif not re.fullmatch(r'\s*(?:const\s+)?(?:[\w:]+\s*[&*]?\s*)?\w+\s*(?:,[^()]*)?',
                                      argument):
                    # Not a variable passed on nor a declaration's parameters: a text made by
                    # code this check cannot read.
                    problems.append(f'{where}: cannot read the box text of {call.group(1)}'
                                    f'({" ".join(argument.split())}): write it as a literal or a '
                                    f'catalogue message')
    return boxes, problems


def box_pattern(pieces):
    return re.compile(''.join('.+?' if p is HOLE else re.escape(p) for p in pieces), re.DOTALL)


def box_text(pieces):
    return ''.join('…' if p is HOLE else p for p in pieces)


# ---- Markdown ----------------------------------------------------------------------------------

def table_cells(row):
    cells = re.split(r'(?<!\\)\|', row.strip().strip('|'))
    return [cell.strip().replace('\\|', '|') for cell in cells]


def readme_box_rows(readme):
    """The first cells of the rows of the "Boxes" table, without their backticks."""
    rows = []
    lines = readme.splitlines()
    for k, line in enumerate(lines):
        if not BOX_HEADING.match(line):
            continue
        in_table = False
        for row in lines[k + 1:]:
            if row.startswith('|'):
                in_table = True
                first = table_cells(row)[0]
                if set(first) <= set('-: ') or first.lower() == 'box':
                    continue
                rows.append(first.replace('`', ''))
            elif in_table or row.startswith('#'):
                break
    return rows


def prose_lines(text):
    """(number, line) of every line outside code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        if fenced or line.startswith('    ') or line.startswith('\t'):
            continue
        yield number, line


def heading_anchors(text):
    anchors, seen = set(), {}
    for _, line in prose_lines(text):
        m = re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(1).lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f'{slug}-{count}')
    return anchors


def documents(root):
    return [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))


def check_links(root):
    problems = []
    for doc in documents(root):
        text = doc.read_text(encoding='utf-8')
        for number, line in prose_lines(text):
            for m in LINK.finditer(line):
                target = m.group(1)
                if re.match(r'^[A-Za-z][A-Za-z0-9+.-]*:', target):
                    continue  # An address of the web, not a file of the tree.
                path_part, _, anchor = target.partition('#')
                where = f'{doc.relative_to(root)}:{number}: {target}'
                resolved = (doc.parent / path_part).resolve() if path_part else doc
                # Outside the tree first: whether such a file exists depends on the machine.
                if root.resolve() not in (resolved, *resolved.parents):
                    problems.append(f'{where}: outside the repository')
                    continue
                if not resolved.exists():
                    problems.append(f'{where}: no such file')
                    continue
                if anchor:
                    if resolved.suffix != '.md' or resolved.is_dir():
                        problems.append(f'{where}: an anchor into a file that has no headings')
                    elif anchor not in heading_anchors(resolved.read_text(encoding='utf-8')):
                        problems.append(f'{where}: no heading makes the anchor #{anchor}')
    return problems


def check_line_lengths(root):
    """Prose lines of every document, and the README's table rows (one short row per line: what
    needs more goes to the docs/ page the row links; tables of docs/ may hold paragraphs)."""
    problems = []
    for doc in documents(root):
        for number, line in prose_lines(doc.read_text(encoding='utf-8')):
            if line.lstrip().startswith('|'):
                if doc.name == 'README.md' and doc.parent == root and len(line) > MAX_README_ROW:
                    problems.append(f'{doc.relative_to(root)}:{number}: a table row of {len(line)} '
                                    f'characters (at most {MAX_README_ROW})')
            elif len(line) > MAX_PROSE_LINE:
                problems.append(f'{doc.relative_to(root)}:{number}: {len(line)} characters of '
                                f'prose (at most {MAX_PROSE_LINE})')
    return problems


def match_boxes(patterns, rows):
    """A row for each box text, no row for two texts (a general text such as "Can't connect to
    {0}" would match a more particular row too): {text index: row index}, as many as can be."""
    owner = {}  # row index -> text index

    def place(text, seen):
        for row, line in enumerate(rows):
            if row in seen or not patterns[text].fullmatch(line):
                continue
            seen.add(row)
            if row not in owner or place(owner[row], seen):
                owner[row] = text
                return True
        return False

    for text in range(len(patterns)):
        place(text, set())
    return {text: row for row, text in owner.items()}


def check_boxes(root):
    boxes, problems = source_boxes(root)
    rows = readme_box_rows((root / 'README.md').read_text(encoding='utf-8'))
    if not rows:
        return problems + ['README.md: no "Boxes" table']
    # The same text shown from several places is one box, with one row.
    texts = {}
    for pieces, where in boxes:
        texts.setdefault(tuple(pieces), []).append(where)
    keys = list(texts)
    patterns = [box_pattern(key) for key in keys]
    matched = match_boxes(patterns, rows)
    for k, key in enumerate(keys):
        if k not in matched:
            shared = [row for row in rows if patterns[k].fullmatch(row)]
            problems.append(f'{texts[key][0]}: the box "{box_text(key)}" has no row of its own in '
                            f'README.md\'s "Boxes" table' +
                            (f' (the rows it matches are other boxes\': {shared})' if shared else ''))
    for row in rows:
        if not any(pattern.fullmatch(row) for pattern in patterns):
            problems.append(f'README.md: the row "{row}" of "Boxes" is no box of the sources')
    return problems


# ---- Tests -------------------------------------------------------------------------------------

class TheTree(unittest.TestCase):
    """The repository itself."""

    def test_the_sources_have_boxes(self):
        boxes, problems = source_boxes(ROOT)
        self.assertEqual(problems, [])
        texts = [box_text(pieces) for pieces, _ in boxes]
        # The reader sees the boxes made of a catalogue-free literal, a FormatString and a
        # literal followed by code.
        self.assertIn('Fail to parse command line. Please check command line parameters', texts)
        self.assertIn("Can't resolve host …. Please check DNS settings", texts)
        self.assertTrue(any(t.startswith('To get more information') and t.endswith('visit …')
                            for t in texts), texts)

    def test_every_box_has_its_readme_row(self):
        self.assertEqual(check_boxes(ROOT), [])

    def test_links_resolve(self):
        self.assertEqual(check_links(ROOT), [])

    def test_prose_lines_and_readme_rows_are_short(self):
        self.assertEqual(check_line_lengths(ROOT), [])


README_HEAD = '# kestrin\n\n[docs](docs/a.md)\n\n### Boxes\n\n| box | what it means |\n|---|---|\n'


class Fixture(unittest.TestCase):
    """Small trees that show each check failing where it should."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        for name in ('src/tool', 'src/launcher', 'resources/messages', 'docs'):
            (self.root / name).mkdir(parents=True)
        self.write('resources/messages/tool.msgs',
                   '# boxes\nToolBoxDisk = "Disk {0} is full. Please free it"\n'
                   'ToolOther : narrow = "Not a box"\n')
        self.write('docs/a.md', '# A page\n\n## Second part\n\n[back](../README.md)\n')
        self.write('src/tool/outcome.cc', '''
void Advice(Outcome& outcome, const std::string& host) {
    // outcome.Boxes.push_back("A commented box");
    outcome.Boxes.push_back(Common::FormatString("Can't reach {0}:{1}. Please "
                                                 "unblock {0}:{1}", {host, "x{y}"}));
    outcome.Boxes.push_back(std::string("Visit ") + kAddress);
    PrintBox(Msg::ToolBoxDisk);
    for (const std::string& box : outcome.Boxes) PrintTroubleShoot(box);
}
void PrintTroubleShoot(const std::string& text) {}
''')
        self.rows = ["| `Can't reach HOST:PORT. Please unblock HOST:PORT` | no way |",
                     '| `Visit ADDRESS` | more |',
                     '| `Disk NAME is full. Please free it` | full |']

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        (self.root / name).write_text(text, encoding='utf-8')

    def write_readme(self, rows, tail=''):
        self.write('README.md', README_HEAD + '\n'.join(rows) + '\n\nAfter the table.\n' + tail)

    def test_a_complete_table_passes(self):
        self.write_readme(self.rows)
        self.assertEqual(check_boxes(self.root), [])
        self.assertEqual(check_links(self.root), [])
        self.assertEqual(check_line_lengths(self.root), [])

    def test_a_missing_row_fails_for_each_kind_of_box(self):
        for k in range(len(self.rows)):
            with self.subTest(missing=self.rows[k]):
                self.write_readme(self.rows[:k] + self.rows[k + 1:])
                problems = check_boxes(self.root)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn('has no row', problems[0])
                self.assertIn('src/tool/outcome.cc:', problems[0])

    def test_a_row_must_hold_the_whole_text(self):
        # A fixed part changed, a placeholder left empty, a text cut short.
        for wrong in ["| `Can't reach HOST:PORT. Please block HOST:PORT` | x |",
                      "| `Can't reach :PORT. Please unblock HOST:PORT` | x |",
                      "| `Can't reach HOST:PORT.` | x |"]:
            with self.subTest(row=wrong):
                self.write_readme([wrong] + self.rows[1:])
                problems = check_boxes(self.root)
                self.assertTrue(any("Can't reach" in p and 'has no row' in p for p in problems),
                                problems)

    def test_a_general_box_needs_a_row_of_its_own(self):
        # "Can't reach {0}" matches the row of "Can't reach the storage {0}" as well; with both
        # boxes in the sources, one row is not enough.
        self.write('src/tool/more.cc', '''void F() { PrintBox(FormatString("Can't reach the storage '''
                   '''{0}:{1}. Please unblock {0}:{1}", {a, b})); }''')
        particular = "| `Can't reach the storage HOST:PORT. Please unblock HOST:PORT` | x |"
        self.write_readme([particular] + self.rows[1:])
        problems = check_boxes(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn('"Can\'t reach …:…. Please unblock …:…" has no row of its own', problems[0])
        self.write_readme([particular] + self.rows)
        self.assertEqual(check_boxes(self.root), [])

    def test_a_text_shown_from_two_places_needs_one_row(self):
        self.write('src/tool/more.cc', 'void F() { PrintBox(std::string("Visit ") + other); }\n')
        self.write_readme(self.rows)
        self.assertEqual(check_boxes(self.root), [])

    def test_a_row_of_no_box_fails(self):
        self.write_readme(self.rows + ['| `A box nobody shows` | stale |'])
        self.assertEqual(check_boxes(self.root),
                         ['README.md: the row "A box nobody shows" of "Boxes" is no box of the '
                          'sources'])

    def test_a_launcher_box_counts(self):
        self.write('src/launcher/launcher.cc', 'void F() { PrintBox("The launcher says no"); }\n')
        self.write_readme(self.rows)
        self.assertEqual(len(check_boxes(self.root)), 1)
        self.write_readme(self.rows + ['| `The launcher says no` | x |'])
        self.assertEqual(check_boxes(self.root), [])

    def test_a_text_the_check_cannot_read_fails(self):
        self.write('src/tool/more.cc', 'void F() { PrintTroubleShoot(MakeAdvice(code)); }\n')
        self.write_readme(self.rows)
        problems = check_boxes(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn('cannot read the box text', problems[0])

    def test_an_unknown_catalogue_message_fails(self):
        self.write('src/tool/more.cc', 'void F() { PrintBox(Msg::ToolBoxGone); }\n')
        self.write_readme(self.rows)
        self.assertEqual(check_boxes(self.root),
                         ['src/tool/more.cc:1: Msg::ToolBoxGone is in no resources/messages file'])

    def test_no_table_fails(self):
        self.write('README.md', '# kestrin\n\nNo table.\n')
        self.assertEqual(check_boxes(self.root), ['README.md: no "Boxes" table'])

    def test_broken_links_fail(self):
        cases = {
            '[gone](docs/gone.md)': 'no such file',
            '[part](docs/a.md#no-such-part)': 'no heading makes the anchor #no-such-part',
            '[here](#nowhere)': 'no heading makes the anchor #nowhere',
            '[out](../../etc/passwd)': 'outside the repository',
        }
        for link, problem in cases.items():
            with self.subTest(link=link):
                self.write_readme(self.rows, f'\nSee {link}.\n')
                problems = check_links(self.root)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(problem, problems[0])

    def test_good_links_pass(self):
        self.write_readme(self.rows, '\n[part](docs/a.md#second-part) [top](#kestrin) '
                                     '[web](https://example.net/x) [dir](docs/)\n'
                                     '\n    [code is not a link](nowhere.md)\n')
        self.assertEqual(check_links(self.root), [])

    def test_a_broken_link_in_docs_fails(self):
        self.write_readme(self.rows)
        self.write('docs/b.md', '# B\n\n[a part](a.md#second-part)\n[none](a.md#third-part)\n')
        self.assertEqual(check_links(self.root),
                         ['docs/b.md:4: a.md#third-part: no heading makes the anchor #third-part'])

    def test_line_length_at_and_past_the_bound(self):
        at = 'x' * MAX_PROSE_LINE
        self.write_readme(self.rows, f'\n{at}\n\n    {at}{at}\n')
        self.assertEqual(check_line_lengths(self.root), [])
        self.write_readme(self.rows, f'\n{at}y\n')
        problems = check_line_lengths(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn(f'{MAX_PROSE_LINE + 1} characters', problems[0])

    def test_readme_row_length_at_and_past_the_bound(self):
        row = '| ' + 'x' * (MAX_README_ROW - 4) + ' |'
        self.write_readme(self.rows, f'\n| a | b |\n|---|---|\n{row}\n')
        self.assertEqual(check_line_lengths(self.root), [])
        self.write_readme(self.rows, f'\n| a | b |\n|---|---|\n{row[:-2]}y |\n')
        problems = check_line_lengths(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn(f'a table row of {MAX_README_ROW + 1} characters', problems[0])
        # A page of docs/ may hold a longer row.
        self.write_readme(self.rows, '\n')
        self.write('docs/a.md', f'# A page\n\n## Second part\n\n| a |\n|---|\n{row}{row}\n')
        self.assertEqual(check_line_lengths(self.root), [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
