"""kestrin_tool meeting a server certificate it cannot verify: through squid intercepting TLS (ssl_bump
with a CA of its own, as a corporate proxy does), and directly with a build whose CA bundle lacks
the service's CA. The error names the host, the certificate's subject and issuer and the
verification result; through the proxy it adds the advice about the proxy. Runs inside
testbed/run; every case gets the common checks of test_tool (nothing left behind, no secret shown,
no thread left at exit)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_tool import BUILD, KB_BOX, LOGIN, LOGS, SOURCE, TOKEN, DaemonProxy, ToolCase, squid_tunnel

REST = "api.kestrin.example:443"
STORAGE = "storage.kestrin.example:443"
TESTBED_CA = "CN=Kestrin Testbed Root CA,O=Kestrin Testbed"


class TlsInterception(ToolCase):
    proxy = DaemonProxy(lambda tb: tb.squid_or_skip(), squid_tunnel)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.squid = cls.proxy.start(cls.tb)
            if not cls.squid.get("inspecting_port"):
                raise unittest.SkipTest("squid is not built with OpenSSL (Debian's squid-openssl, which "
                                        "scripts/install-deps installs): no TLS interception to meet")
        except unittest.SkipTest:
            cls.tearDownClass()  # not called after a set-up that raised
            raise

    def texts(self, run):
        """Standard error and the event log, where the error goes."""
        return {"standard error": run.err, "cvt_event.log": run.log("cvt_event.log")}

    def connects(self, since):
        """(status, target) of each CONNECT in squid's access log after the mark `since`."""
        return [(status, target) for status, target, _ in self.proxy.tunnels(since)]

    def proxy_option(self, port):
        return "-x=http://proxyuser:proxypass@%s:%d" % (self.squid["host"], port)

    def test_an_intercepting_proxy_is_named_with_the_certificate_it_shows(self):
        intercepting = self.squid["inspecting_port"]
        issuer = "CN=Kestrin Testbed TLS Inspection CA,O=Kestrin Testbed Proxy"
        mark = self.proxy.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", self.proxy_option(intercepting)])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Please unblock", run.out)
        for where, text in self.texts(run).items():
            with self.subTest(where=where):
                self.assertIn("The certificate presented for %s could not be verified: self-signed certificate "
                              "in certificate chain." % REST, text)
                self.assertIn("Issuer: %s." % issuer, text)
                self.assertIn("Subject: CN=api.kestrin.example", text)
                self.assertIn("The connection went through the proxy %s:%d, which may be inspecting TLS"
                              % (self.squid["host"], intercepting), text)
                self.assertIn("the service's hosts must then be exempted from TLS inspection", text)
        # The tunnel was opened, and what came through it was squid's.
        self.assertIn((200, REST), self.connects(mark))

        # The same proxy without interception: the certificate is the service's, the check passes.
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none", self.proxy_option(self.squid["port"])])
        self.assertEqual(run.code, 0, run.out + run.err)
        for text in [run.out, run.err] + [run.log(name) for name in LOGS]:
            self.assertNotIn("could not be verified", text)

    def test_a_proxy_inspecting_the_storage_path_alone_is_named_with_the_certificate_it_shows(self):
        # squid's third port opens the storage server's tunnels alone: the REST path, the
        # registration and the checks pass, the storage client meets squid's certificate.
        intercepting = self.squid.get("inspecting_storage_port")
        if not intercepting:
            self.skipTest("this squid has no port that inspects the storage path alone")
        issuer = "CN=Kestrin Testbed TLS Inspection CA,O=Kestrin Testbed Proxy"
        mark = self.proxy.mark()
        run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, self.proxy_option(intercepting)])
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertIn("Getting certificates ...", run.out)  # the REST path went through untouched
        self.assertIn("Server %s" % STORAGE, run.out)
        self.assertNotIn("Cloud storage space info:", run.out)
        self.assertBox(run, KB_BOX)
        self.assertNotIn("Please unblock", run.out)
        named = ("The certificate presented for %s could not be verified: self-signed certificate in certificate "
                 "chain. Subject: CN=" % STORAGE)
        for where, text in self.texts(run).items():
            with self.subTest(where=where):
                self.assertIn(named, text)
                self.assertIn("Issuer: %s. The connection went through the proxy %s:%d, which may be inspecting TLS"
                              % (issuer, self.squid["host"], intercepting), text)
                self.assertIn("the service's hosts must then be exempted from TLS inspection", text)
                self.assertIn("the server's certificate was not accepted", text)  # the storage client's words stay
        # The certificate is the head of the error: the first error line names it.
        first = [line for line in (run.out + run.err).splitlines() if line.startswith("Error 0x")][0]
        self.assertTrue(first.startswith("Error 0x2470020: " + named), first)
        # The REST host's tunnel went through, and the storage server's was asked for.
        connects = self.connects(mark)
        self.assertIn((200, REST), connects)
        self.assertIn(STORAGE, [target for _, target in connects])

    def test_a_certificate_of_a_ca_the_build_does_not_hold_is_named_as_inspection_without_a_proxy(self):
        # The build's own bundle (the system's roots, without the testbed's CA), no proxy.
        tool = os.path.join(self.work, "roots-only")
        shutil.copytree(self.tool_dir, tool)
        try:
            pack = os.path.join(SOURCE, "tools", "pack_archive.py")
            with tempfile.TemporaryDirectory(dir=self.work) as folder:
                archive = os.path.join(folder, "archive.zip")
                subprocess.run([sys.executable, pack, "--output", archive,
                                "kestrin_tool.msg=" + os.path.join(BUILD, "resources", "kestrin_tool.msg"),
                                "resource.xml=" + os.path.join(SOURCE, "resources", "resource.xml"),
                                "cert_bundle.pem=" + os.path.join(BUILD, "resources", "cert_bundle.pem")], check=True)
                subprocess.run([sys.executable, pack, "--install", archive, "--dat",
                                os.path.join(tool, "kestrin_tool.dat")], check=True)
            run = self.run_tool(["-u=" + LOGIN, "-t=" + TOKEN, "-c=none"], tool=os.path.join(tool, "kestrin_tool"))
        finally:
            shutil.rmtree(tool)
        self.assertEqual(run.code, 2, run.out + run.err)
        self.assertBox(run, KB_BOX)
        for where, text in self.texts(run).items():
            with self.subTest(where=where):
                self.assertIn("The certificate presented for %s could not be verified: unable to get local issuer "
                              "certificate. Subject: CN=api.kestrin.example,O=Kestrin Testbed. Issuer: %s."
                              % (REST, TESTBED_CA), text)
                # Without a proxy, a CA this machine does not trust is what a device on the way
                # that inspects TLS shows: the inspection sentence, naming no proxy.
                self.assertIn("A device on the way may be inspecting TLS (showing certificates of its own CA in place "
                              "of the service's): the service's hosts must then be exempted from TLS inspection on "
                              "that device.", text)
                self.assertNotIn("proxy", text)


if __name__ == "__main__":
    unittest.main()
