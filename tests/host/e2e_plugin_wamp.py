"""A real WAMP client (Autobahn|Python on asyncio, from Debian's packages) against ovkhost
with the built plug-in and the simulated engine: it joins a session on /wamp, subscribes,
calls "demo/simple" and another procedure, enables NFC events ("API" 21), receives the
event of a simulated card tap, unsubscribes and leaves cleanly."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import curl  # noqa: E402
from e2e_plugin_http import engine_dir, plugin_host, require_plugin  # noqa: E402

SESSION_TIMEOUT = 30


def run_client(url, script_body, *argv):
    """Runs one client session in a fresh interpreter (Autobahn's runner owns its loop);
    returns the JSON it prints."""
    code = r'''
import asyncio, json, sys, urllib.request
from autobahn.asyncio.wamp import ApplicationSession, ApplicationRunner
from autobahn.wamp.exception import ApplicationError

result = {"events": []}

class Client(ApplicationSession):
    async def onJoin(self, details):
        result["joined"] = True
        result["session"] = details.session
        try:
%s
        except Exception as e:
            result["failure"] = "%%s: %%s" %% (type(e).__name__, e)
        self.leave()

    def onLeave(self, details):
        result["left"] = details.reason
        self.disconnect()

    def onDisconnect(self):
        result["disconnected"] = True
        asyncio.get_event_loop().stop()

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop.call_later(%d, loop.stop)
ApplicationRunner(sys.argv[1], "realm1").run(Client)
print(json.dumps(result))
''' % ("\n".join("            " + line for line in script_body.strip().splitlines()), SESSION_TIMEOUT)
    out = subprocess.run([sys.executable, "-c", code, url, *argv], capture_output=True, text=True,
                         timeout=SESSION_TIMEOUT + 15)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise AssertionError("client printed nothing:\n" + out.stdout + out.stderr)
    return json.loads(lines[-1])


TAP_APP = "nfcapp"
TAP_EVENT = "00010000010000"  # an NFC event (class 1) of the registered applet, code 1: card detected


class RealClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ovkhost-tap-")
        cls.fifo = os.path.join(cls.tmp, "tap")
        os.mkfifo(cls.fifo)
        env = {"LD_PRELOAD": hostlib.EVENT_TRIGGER_LIB, "OVK_EVENT_TRIGGER": cls.fifo,
               "OVK_EVENT_ENGINE": os.path.join(engine_dir(), "tpx64.dll"),
               # the preloaded tap comes before a sanitizer runtime in sanitizer builds
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        cls.host = plugin_host(log_level=1, env=env)
        status, _, body, _ = curl(cls.host.base + "/security/ovk/health")  # loads the engine
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_session(self):
        result = run_client("ws://127.0.0.1:%d/wamp" % self.host.port, r'''
loop = asyncio.get_event_loop()
got = loop.create_future()
def on_event(*args):
    result["events"].append(list(args))
    if not got.done():
        got.set_result(True)
sub = await self.subscribe(on_event, "com.ovk.nfc")
result["subscribed"] = sub.id
result["simple"] = await self.call("demo/simple", "a")
try:
    await self.call("demo/other", "a")
except ApplicationError as e:
    result["other_error"] = e.error
def enable():
    req = urllib.request.Request(sys.argv[2] + "/security/ovk/tpxdata?API=21",
                                 data=json.dumps({"appname": sys.argv[4]}, separators=(",", ":")).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())
result["enable"] = await loop.run_in_executor(None, enable)
def tap():
    with open(sys.argv[3], "w") as f:
        f.write(sys.argv[4] + " " + sys.argv[5] + "\n")
await loop.run_in_executor(None, tap)
await asyncio.wait_for(got, 10)
await sub.unsubscribe()
result["unsubscribed"] = True
''', self.host.base, self.fifo, TAP_APP, TAP_EVENT)
        self.assertNotIn("failure", result, str(result) + "\n" + self.host.output()[-3000:])
        self.assertTrue(result.get("joined"))
        self.assertTrue(1 <= result["session"] <= 2 ** 53)
        self.assertEqual(result["subscribed"], 7814135367)
        self.assertEqual(result["simple"], "Hey THere")
        self.assertEqual(result["other_error"], "error.unknown_request")
        self.assertEqual(result["enable"]["pluginRetCode"], "0", result["enable"])
        self.assertEqual(result["events"], [["nfcevent:1", base64.b64encode(bytes.fromhex(TAP_EVENT)).decode()]])
        self.assertTrue(self.host.wait_line("event-trigger: %s 0" % TAP_APP))
        self.assertTrue(result["unsubscribed"])
        self.assertEqual(result["left"], "wamp.close.goodbye_and_out")
        self.assertTrue(result["disconnected"])
        self.assertTrue(self.host.wait_line("WAMP connection closed"))


if __name__ == "__main__":
    require_plugin("Initialize", "Finalize", "ProcessRequest", "FreeMem", "WampConnectionInitialize",
                   "WampConnectionFinalize", "WampMessageReceive")
    hostlib.main()
