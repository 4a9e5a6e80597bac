"""ovkctl tokens against the real host, plug-in and simulated engine: tokens filed by pages
of two origins and by a local program are listed per origin and removed one at a time,
by the store's rules, and no token's content is ever printed."""

import base64
import json
import os
import pwd
import shutil
import tempfile
import unittest

import hostlib
from hostlib import Host, curl

OTP_APPLET = "C41A0B7E93D24F58A6E1B3C07D952F1A"
SEED = "JBSWY3DPEHPK3PXP"
BANK = "https://bank.example"


def engine_dir():
    return os.path.join(hostlib.ENGINES_DIR, "full") + "/"


def require_plugin():
    if not hostlib.OVKCTL or not os.path.exists(hostlib.OVKCTL):
        hostlib.skip("ovkctl is not built")
    if not hostlib.PLUGIN or not os.path.exists(hostlib.PLUGIN):
        hostlib.skip("the plug-in is not built")
    if not os.path.exists(os.path.join(engine_dir(), "tpx64.dll")):
        hostlib.skip("the simulated engine is not built")


class Page:
    """Data requests as a page of origin sends them (no Origin header for None)."""

    def __init__(self, host, origin):
        self.host = host
        self.origin = origin

    def data(self, api, body):
        # The plug-in reads bodies as pages write them: no blanks between the items, and
        # text values as they stand (no escapes), so control bytes go in raw.
        text = json.dumps(body, separators=(",", ":"))
        text = text.replace("\\u001b", "\x1b").replace("\\n", "\n")
        args = ["--data-binary", text]
        if self.origin:
            args += ["-H", "Origin: " + self.origin]
        status, _, answer, _ = curl(self.host.base + "/security/ovk/tpxdata?API=%d" % api, *args)
        assert status == 200, (status, answer)
        return json.loads(answer)

    def message(self, session):
        body = {"appname": OTP_APPLET, "sessionhandle": session, "expdatalen": "0"}
        r = self.data(8, body)
        body["expdatalen"] = r["requiredDataLen"]
        r = self.data(8, body)
        assert r["fnRetCode"] == "0", r
        return json.loads(base64.b64decode(r["b64Data"]))

    def file_token(self, name):
        """Provisions the applet and files the token under name; returns its bytes."""
        r = self.data(2, {"appname": OTP_APPLET})
        assert r["fnRetCode"] == "0", r
        session = r["sessionHandle"]
        hello = self.message(session)
        seed = {"svp": 1, "type": "seed", "nonce": hello["nonce"], "seed": SEED}
        r = self.data(7, {"appname": OTP_APPLET, "sessionhandle": session,
                          "b64data": base64.b64encode(json.dumps(seed).encode()).decode()})
        assert r["fnRetCode"] == "0", r
        assert self.message(session)["type"] == "ready"
        body = {"appname": OTP_APPLET, "sessionhandle": session, "expenctokenlen": "8",
                "enctokenfilename": name}
        r = self.data(3, body)
        body["expenctokenlen"] = r["requiredEncTokenLen"]
        r = self.data(3, body)
        assert (r["fnRetCode"], r["pluginRetCode"]) == ("0", "0"), r
        return base64.b64decode(r["b64EncToken"])

    def otp(self, name):
        """The answer to a one-time-password request naming a filed token."""
        body = {"appname": OTP_APPLET, "sessionhandle": "0", "expotplen": "0",
                "expenctokenlen": "0", "b64vendordata": "", "enctokenfilename": name}
        r = self.data(15, body)
        if r.get("fnRetCode") == "11":
            body["expotplen"] = r["requiredOTPDataLen"]
            body["expenctokenlen"] = r["requiredEncTokenDataLen"]
            r = self.data(15, body)
        return r


class Tokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_plugin()

        def settings(host_dir):
            return {"FILELOCALE": engine_dir(),
                    "InstallDir": os.path.join(host_dir, "keystead") + "/"}
        cls.host = Host(plugin=hostlib.PLUGIN, settings=settings, args=["--allow-origin", BANK])
        status, _, body, _ = curl(cls.host.base + "/security/ovk/health")
        assert status == 200, body
        cls.tokens = os.path.join(cls.host.dir, "keystead", "OVK_tokens")
        cls.own = Page(cls.host, cls.host.origin)
        cls.bank = Page(cls.host, BANK)
        cls.local = Page(cls.host, None)

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def ctl(self, *args):
        return hostlib.ovkctl(self.host, "tokens", *args)

    def path(self, origin_dir, name):
        return os.path.join(self.tokens, origin_dir, name) if origin_dir else os.path.join(self.tokens, name)

    def bank_dir(self):
        return "https_bank.example"

    def own_dir(self):
        return "http_127.0.0.1_%d" % self.host.port

    def assertShowsNoContent(self, text, contents):
        for content in contents:
            for form in [content.hex(), content.hex().upper(), base64.b64encode(content).decode(),
                         content.decode("latin-1")]:
                self.assertNotIn(form, text)
            self.assertNotIn(content, text.encode("utf-8", "surrogateescape"))

    def test_list_names_every_token_with_its_origin_and_never_its_content(self):
        contents = [self.own.file_token("shared"), self.bank.file_token("shared"),
                    self.local.file_token("local-one")]
        expected = {(self.host.origin, self.own_dir(), "shared"), (BANK, self.bank_dir(), "shared"),
                    (None, "", "local-one")}

        out = self.ctl("list", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = json.loads(out.stdout)
        got = {(t["origin"], t["directory"], t["name"]) for t in listed}
        self.assertTrue(expected <= got, got)
        for t in listed:
            st = os.stat(self.path(t["directory"], t["name"]))
            self.assertEqual(t["size"], st.st_size)
            self.assertRegex(t["modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        table = self.ctl("list")
        self.assertEqual(table.returncode, 0, table.stderr)
        lines = table.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["ORIGIN", "NAME", "SIZE", "MODIFIED"])
        rows = [line.split() for line in lines[1:]]
        self.assertIn([BANK, "shared", str(len(contents[1]))], [r[:3] for r in rows])
        self.assertIn(["(no origin)", "local-one", str(len(contents[2]))],
                      [[r[0] + " " + r[1]] + r[2:4] for r in rows if r[0] == "(no"])

        one = self.ctl("list", "--origin", BANK)
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertNotIn(self.host.origin, one.stdout)
        self.assertIn("shared", one.stdout)
        for out in (out, table, one):
            self.assertShowsNoContent(out.stdout + out.stderr, contents)

    def test_list_of_one_origin(self):
        self.bank.file_token("bank-only")
        self.own.file_token("own-only")
        out = self.ctl("list", "--origin", BANK, "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = json.loads(out.stdout)
        self.assertTrue(listed)
        self.assertEqual({t["origin"] for t in listed}, {BANK})
        self.assertIn("bank-only", [t["name"] for t in listed])
        # The origin as an operator may type it names the same directory.
        for typed in ["https://Bank.EXAMPLE", BANK + "/", BANK + ":443"]:
            with self.subTest(typed=typed):
                out = self.ctl("list", "--origin", typed, "--json")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("bank-only", [t["name"] for t in json.loads(out.stdout)])
        out = self.ctl("list", "--origin", "https://never.example")
        self.assertEqual((out.returncode, out.stdout.startswith("no tokens")), (0, True), out.stdout)

    def test_remove_takes_one_origins_token_and_the_page_can_no_longer_use_it(self):
        self.bank.file_token("gone")
        self.own.file_token("gone")
        self.assertEqual(self.bank.otp("gone")["fnRetCode"], "0")

        out = self.ctl("remove", "gone", "--origin", BANK)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(self.path(self.bank_dir(), "gone"), out.stdout)
        self.assertFalse(os.path.exists(self.path(self.bank_dir(), "gone")))
        self.assertTrue(os.path.exists(self.path(self.own_dir(), "gone")))
        self.assertEqual(self.bank.otp("gone")["pluginRetCode"], "13")
        self.assertEqual(self.own.otp("gone")["fnRetCode"], "0")

        again = self.ctl("remove", "gone", "--origin", BANK)
        self.assertEqual(again.returncode, 1)
        self.assertIn("ovkctl: error: no token", again.stderr)
        # Without --origin: a local program's token of that name, and there is none; the
        # origin whose pages filed one is named, with the option to give.
        out = self.ctl("remove", "gone")
        self.assertEqual(out.returncode, 1)
        self.assertTrue(os.path.exists(self.path(self.own_dir(), "gone")))
        own = self.host.origin
        self.assertIn("; pages of %s filed a token of that name: ovkctl tokens remove gone "
                      "--origin %s\n" % (own, own), out.stderr)
        self.bank.file_token("gone")
        out = self.ctl("remove", "gone")
        self.assertIn("pages of %s and %s filed" % tuple(sorted([own, BANK])), out.stderr)
        self.local.file_token("gone")
        out = self.ctl("remove", "gone")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.exists(self.path(self.own_dir(), "gone")))

    def test_a_name_a_page_chose_cannot_reach_the_terminal(self):
        self.bank.file_token("evil\x1b[2J\nforged row")
        for args in [("list",), ("list", "--json"), ("list", "--origin", BANK)]:
            with self.subTest(args=args):
                out = self.ctl(*args)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertNotIn("\x1b", out.stdout)
                self.assertFalse(any(line.startswith("forged row") for line in out.stdout.splitlines()))
        self.assertIn("evil\\x1b[2J\\x0aforged", self.ctl("list").stdout)

    def test_names_the_store_refuses_are_refused(self):
        self.local.file_token("kept")
        before = sorted(os.walk(self.tokens))
        for name in ["../OVK_tokens/kept", "a:b", ".", "..", "x\\y", ""]:
            with self.subTest(name=name):
                out = self.ctl("remove", name)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn("ovkctl: error:", out.stderr)
        self.assertEqual(sorted(os.walk(self.tokens)), before)

    def test_a_directory_the_store_refuses_is_left_alone(self):
        self.bank.file_token("guarded")
        bank = os.path.join(self.tokens, self.bank_dir())
        os.chmod(bank, 0o777)
        try:
            out = self.ctl("remove", "guarded", "--origin", BANK)
            self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
            self.assertIn("chmod 0700 " + bank, out.stderr)
            self.assertTrue(os.path.exists(os.path.join(bank, "guarded")))
            listed = self.ctl("list", "--json")
            self.assertEqual(listed.returncode, 4)
            self.assertIn("ovkctl: warning: " + bank, listed.stderr)
            self.assertNotIn(BANK, [t["origin"] for t in json.loads(listed.stdout)])
        finally:
            os.chmod(bank, 0o700)

    def test_a_link_in_place_of_a_directory_is_never_followed(self):
        outside = os.path.join(self.host.dir, "outside")
        os.makedirs(outside, mode=0o700)
        with open(os.path.join(outside, "bait"), "wb") as f:
            f.write(b"not a token")
        link = os.path.join(self.tokens, "https_linked.example")
        os.makedirs(self.tokens, mode=0o700, exist_ok=True)
        os.symlink(outside, link)
        try:
            out = self.ctl("remove", "bait", "--origin", "https://linked.example")
            self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
            self.assertIn("symbolic link", out.stderr)
            self.assertTrue(os.path.exists(os.path.join(outside, "bait")))
            listed = self.ctl("list", "--json")
            self.assertNotIn("bait", [t["name"] for t in json.loads(listed.stdout)])
        finally:
            os.unlink(link)


class StoreOfAnotherUser(unittest.TestCase):
    """Root looks after the store of a service that runs as its own user: with no host to
    ask, the token directory's owner is the store's user, and no remedy gives it to root."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root looks at another user's store")
        if not hostlib.OVKCTL or not os.path.exists(hostlib.OVKCTL):
            self.skipTest("ovkctl is not built")
        self.d = tempfile.mkdtemp(prefix="ovkctl-tokens-")
        self.addCleanup(shutil.rmtree, self.d, True)
        self.tokens = os.path.join(self.d, "OVK_tokens")
        self.bank = os.path.join(self.tokens, "https_bank.example")
        os.makedirs(self.bank, mode=0o700)
        with open(os.path.join(self.bank, "filed"), "w") as f:
            f.write("x")
        os.chmod(os.path.join(self.bank, "filed"), 0o600)
        for path in (self.tokens, self.bank, os.path.join(self.bank, "filed")):
            os.chown(path, 65534, 65534)
        self.settings = os.path.join(self.d, "settings.json")
        with open(self.settings, "w") as f:
            json.dump({"InstallDir": self.d + "/"}, f)

    def ctl(self, *args):
        return hostlib.ovkctl(None, "--settings", self.settings, "--admin-socket",
                              os.path.join(self.d, "none.sock"), *args)

    def test_listed_and_removed_as_that_users(self):
        out = self.ctl("tokens", "list", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([t["name"] for t in json.loads(out.stdout)], ["filed"])
        out = self.ctl("tokens", "remove", "filed", "--origin", BANK)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.bank, "filed")))

    def test_a_directory_of_a_third_user_is_given_to_the_stores_user(self):
        os.chown(self.bank, 65533, 65533)
        out = self.ctl("tokens", "list")
        self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
        owner = pwd.getpwuid(65534).pw_name if 65534 in [p.pw_uid for p in pwd.getpwall()] \
            else "65534"
        self.assertIn("sudo chown %s %s" % (owner, self.bank), out.stderr)
        self.assertNotIn("chown root", out.stderr)


if __name__ == "__main__":
    hostlib.main()
