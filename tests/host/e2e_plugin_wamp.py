"""A real WAMP client (Autobahn|Python on asyncio, from Debian's packages) against ovkhost
with the built plug-in and the simulated engine: it joins a session on /wamp, subscribes,
calls "demo/simple" and another procedure, unsubscribes and leaves cleanly."""

import asyncio
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import curl  # noqa: E402
from e2e_plugin_http import plugin_host, require_plugin  # noqa: E402

SESSION_TIMEOUT = 30


def run_client(url, script_body):
    """Runs one client session in a fresh interpreter (Autobahn's runner owns its loop);
    returns the JSON it prints."""
    code = r'''
import asyncio, json, sys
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
    out = subprocess.run([sys.executable, "-c", code, url], capture_output=True, text=True,
                         timeout=SESSION_TIMEOUT + 15)
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise AssertionError("client printed nothing:\n" + out.stdout + out.stderr)
    return json.loads(lines[-1])


class RealClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = plugin_host()

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def test_session(self):
        result = run_client("ws://127.0.0.1:%d/wamp" % self.host.port, r'''
sub = await self.subscribe(lambda *args: result["events"].append(list(args)), "com.ovk.nfc")
result["subscribed"] = sub.id
result["simple"] = await self.call("demo/simple", "a")
try:
    await self.call("demo/other", "a")
except ApplicationError as e:
    result["other_error"] = e.error
await sub.unsubscribe()
result["unsubscribed"] = True
''')
        self.assertNotIn("failure", result, result)
        self.assertTrue(result.get("joined"))
        self.assertTrue(1 <= result["session"] <= 2 ** 53)
        self.assertEqual(result["subscribed"], 7814135367)
        self.assertEqual(result["simple"], "Hey THere")
        self.assertEqual(result["other_error"], "error.unknown_request")
        self.assertTrue(result["unsubscribed"])
        self.assertEqual(result["left"], "wamp.close.goodbye_and_out")
        self.assertTrue(result["disconnected"])
        self.assertTrue(self.host.wait_line("WAMP connection closed"))

    @unittest.skip("the simulated engine has no card tap that a client outside the host process can trigger")
    def test_nfc_event(self):
        pass


if __name__ == "__main__":
    require_plugin("Initialize", "Finalize", "ProcessRequest", "FreeMem", "WampConnectionInitialize",
                   "WampConnectionFinalize", "WampMessageReceive")
    hostlib.main()
