#!/usr/bin/env python3
"""Tests of scripts/install-deps unpacking squid-openssl beside an installed squid, on a copy of the
script whose package tools (dpkg-query, apt-get, dpkg-deb, sudo) are stand-ins: the folder it
unpacks into is replaced only when it made it, and no folder of the user's is removed."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / 'scripts' / 'install-deps'

# Every package is installed but squid-openssl; squid's version is 6.1-1.
DPKG_QUERY = '''#!/bin/sh
for last; do :; done
case "$*" in *Version*) echo 6.1-1; exit 0;; esac
[ "$last" = squid-openssl ] && exit 1
printf 'install ok installed'
'''
APT_GET = '''#!/bin/sh
[ "$1" = download ] && : > squid-openssl_6.1-1_amd64.deb
exit 0
'''
DPKG_DEB = '''#!/bin/sh
[ "$1" = -x ] || exit 1
mkdir -p "$3/usr/sbin" && printf '#!/bin/sh\\n' > "$3/usr/sbin/squid" && chmod 0755 "$3/usr/sbin/squid"
'''
SUDO = '#!/bin/sh\nexec "$@"\n'


class UnpackedSquid(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.dir)
        (self.dir / 'repo' / 'scripts').mkdir(parents=True)
        shutil.copy(SCRIPT, self.dir / 'repo' / 'scripts' / 'install-deps')
        bin_dir = self.dir / 'bin'
        bin_dir.mkdir()
        for name, text in (('dpkg-query', DPKG_QUERY), ('apt-get', APT_GET), ('dpkg-deb', DPKG_DEB),
                           ('sudo', SUDO)):
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        self.env = dict(os.environ, PATH=f'{bin_dir}:{os.environ["PATH"]}', TMPDIR=str(self.dir))

    def run_script(self, root):
        env = dict(self.env, KESTRIN_SQUID_ROOT=str(root))
        return subprocess.run([str(self.dir / 'repo' / 'scripts' / 'install-deps')], env=env,
                              capture_output=True, text=True, timeout=60)

    def test_unpacks_into_a_new_folder_and_again_over_its_own(self):
        root = self.dir / 'squid'
        for _ in range(2):
            r = self.run_script(root)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.access(root / 'usr' / 'sbin' / 'squid', os.X_OK))
            # A later run over the folder it made, its squid gone, unpacks again.
            (root / 'usr' / 'sbin' / 'squid').unlink()
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ['bin', 'repo', 'squid'])

    def test_a_folder_it_did_not_make_is_left_as_it_is(self):
        # Folders of the user's named by mistake and a file: refused, left untouched.
        for name, files in (('home', ['notes.txt']), ('home2', ['a/b.txt', 'c'])):
            root = self.dir / name
            for f in files:
                (root / f).parent.mkdir(parents=True, exist_ok=True)
                (root / f).write_text('keep')
            r = self.run_script(root)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn(str(root), r.stderr)
            self.assertEqual(sorted(str(p.relative_to(root)) for p in root.rglob('*') if p.is_file()),
                             sorted(files))
            self.assertFalse((root / 'usr').exists())
        plain = self.dir / 'file'
        plain.write_text('keep')
        r = self.run_script(plain)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(plain.read_text(), 'keep')

    def test_a_folder_beside_it_is_left_as_it_is(self):
        # The unpacking happens in a folder of its own, never in ROOT.new, which may be the user's.
        beside = self.dir / 'squid.new'
        beside.mkdir()
        (beside / 'notes.txt').write_text('keep')
        r = self.run_script(self.dir / 'squid')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((beside / 'notes.txt').read_text(), 'keep')
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ['bin', 'repo', 'squid', 'squid.new'])

    def test_apt_output_goes_to_a_folder_of_the_run(self):
        # A log of a fixed name in /tmp is a link any user may lay where root writes: the failure
        # names a log in a folder the run made under TMPDIR, holding apt's output.
        (self.dir / 'bin' / 'apt-get').write_text('#!/bin/sh\necho "apt says no to $1"\nexit 100\n')
        r = self.run_script(self.dir / 'squid')
        self.assertNotEqual(r.returncode, 0)
        named = [w for w in r.stderr.split() if w.endswith('.log')]
        self.assertEqual(len(named), 1, r.stderr)
        log = Path(named[0])
        self.assertEqual(log.parent.parent, self.dir, r.stderr)
        self.assertIn('apt says no to download', log.read_text())
        self.assertFalse((self.dir / 'squid').exists())


if __name__ == '__main__':
    unittest.main()
