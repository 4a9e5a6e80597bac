"""ovkhost's router with the built plug-in and the simulated engine. A real WAMP client
(Autobahn|Python on asyncio, from Debian's packages), once over JSON and once over
MessagePack, joins a session on /wamp, subscribes,
calls "demo/simple" with and without arguments and another procedure, publishes with and
without acknowledgement, tries to register, enables NFC events ("API" 21), receives the
event the simulated engine emits for a card tap ("API" 5 with the simulation's data type),
unsubscribes and leaves cleanly. Raw sessions of two allowed origins then show that card
events reach only the sessions of the origin that enabled them."""

import base64
import json
import time
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import WampPeer, curl  # noqa: E402
from e2e_plugin_http import PluginHostCase, require_plugin  # noqa: E402

SESSION_TIMEOUT = 30


def run_client(url, script_body, *argv, serializer="json"):
    """Runs one client session in a fresh interpreter (Autobahn's runner owns its loop),
    offering only the serializer named ("json" or "msgpack"); returns the JSON it prints."""
    code = r'''
import asyncio, json, os, sys, urllib.request
from autobahn.asyncio.wamp import ApplicationSession, ApplicationRunner
from autobahn.wamp.exception import ApplicationError
from autobahn.wamp.serializer import JsonSerializer, MsgPackSerializer
from autobahn.wamp.types import PublishOptions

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
serializer = {"json": JsonSerializer, "msgpack": MsgPackSerializer}[os.environ["OVK_SERIALIZER"]]
ApplicationRunner(sys.argv[1], "realm1", serializers=[serializer()]).run(Client)
print(json.dumps(result))
''' % ("\n".join("            " + line for line in script_body.strip().splitlines()), SESSION_TIMEOUT)
    out = subprocess.run([sys.executable, "-c", code, url, *argv], capture_output=True, text=True,
                         timeout=SESSION_TIMEOUT + 15,
                         env=dict(os.environ, OVK_SERIALIZER=serializer))
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise AssertionError("client printed nothing:\n" + out.stdout + out.stderr)
    return json.loads(lines[-1])


TAP_APP = "nfcapp"
CARD_TAP_TYPE = 0x7F01       # the data type the simulated engine takes as a card held to the reader
CARD_UID = "04a1b2c3d4e5f6"  # the card's UID, reported with the "card detected" event


class RealClient(PluginHostCase):
    log_level = 1

    def test_session(self):
        # Autobahn|Python over each serialization the host speaks.
        for serializer in ("json", "msgpack"):
            with self.subTest(serializer=serializer):
                self.session_over(serializer)

    def session_over(self, serializer):
        result = run_client("ws://127.0.0.1:%d/wamp" % self.host.port, r'''
loop = asyncio.get_event_loop()
got = loop.create_future()
def on_event(*args):
    result["events"].append(list(args))
    # The first event of this session's tap (the later ones of an earlier session's tap
    # may still come in first).
    if args[0] == "nfcevent:1" and not got.done():
        got.set_result(True)
sub = await self.subscribe(on_event, "com.ovk.nfc")
result["subscribed"] = sub.id
result["simple"] = await self.call("demo/simple", "a")
result["simple_bare"] = await self.call("demo/simple")
try:
    await self.call("demo/other", "a")
except ApplicationError as e:
    result["other_error"] = e.error
result["publish"] = self.publish("some.topic", 1)
try:
    await self.publish("some.topic", 1, options=PublishOptions(acknowledge=True))
except ApplicationError as e:
    result["publish_error"] = e.error
try:
    await self.register(lambda: None, "my.procedure")
except ApplicationError as e:
    result["register_error"] = e.error
def data_request(api, params):
    req = urllib.request.Request(sys.argv[2] + "/security/ovk/tpxdata?API=%d" % api,
                                 data=json.dumps(params, separators=(",", ":")).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())
app = sys.argv[3]
result["enable"] = await loop.run_in_executor(None, data_request, 21, {"appname": app})
result["tap"] = await loop.run_in_executor(None, data_request, 5, {
    "appname": app, "sessionhandle": "0", "datatype": sys.argv[4], "b64data": sys.argv[5]})
await asyncio.wait_for(got, 10)
await sub.unsubscribe()
result["unsubscribed"] = True
''', self.host.base, TAP_APP, str(CARD_TAP_TYPE),
                            base64.b64encode(bytes.fromhex(CARD_UID)).decode(),
                            serializer=serializer)
        self.assertNotIn("failure", result, str(result) + "\n" + self.host.output()[-3000:])
        self.assertTrue(result.get("joined"))
        self.assertTrue(1 <= result["session"] <= 2 ** 53)
        # The host's own subscription id, not the plug-in's.
        self.assertTrue(1 <= result["subscribed"] <= 2 ** 53)
        self.assertNotEqual(result["subscribed"], 7814135367)
        self.assertEqual(result["simple"], "Hey THere")
        self.assertEqual(result["simple_bare"], "Hey THere")
        self.assertEqual(result["other_error"], "error.unknown_request")
        self.assertIsNone(result["publish"])
        self.assertEqual(result["publish_error"], "wamp.error.message_type_not_supported")
        self.assertEqual(result["register_error"], "wamp.error.message_type_not_supported")
        self.assertEqual(result["enable"]["pluginRetCode"], "0", result["enable"])
        self.assertEqual(result["tap"]["pluginRetCode"], "0", result["tap"])
        # The first event of the tap: "card detected", its block carrying the card's UID.
        detected = [e for e in result["events"] if e[0] == "nfcevent:1"]
        self.assertGreaterEqual(len(detected), 1, result["events"])
        event, data = detected[0]
        block = base64.b64decode(data, validate=True)
        self.assertEqual((block[1], block[2], block[3:5]), (1, 0, b"\x00\x01"))
        self.assertTrue(block.endswith(bytes.fromhex(CARD_UID)), block.hex())
        self.assertTrue(result["unsubscribed"])
        self.assertEqual(result["left"], "wamp.close.goodbye_and_out")
        self.assertTrue(result["disconnected"])
        self.assertTrue(self.host.wait_line("WAMP connection opened (wamp.2.%s)" % serializer))
        self.assertTrue(self.host.wait_line("WAMP connection closed"))


BANK = "https://bank.example"
SHOP = "https://shop.example"
TAP_EVENTS = ["nfcevent:1", "nfcevent:4", "nfcevent:2"]  # detected, in progress, processed
# The events a session must not get would be queued at the moment the others' are: once
# those are in, a short wait shows whether any came.
QUIET = 0.5


class NfcCalls:
    """Requests of the card-event tests, against self.host."""

    def status(self):
        return hostlib.admin_status(self.host)

    def nfc_at(self, target, origin):
        """(status, body) of a POST of the tap applet to target, a URL of the host."""
        args = ["-X", "POST", "--path-as-is", "-d",
                json.dumps({"appname": TAP_APP}, separators=(",", ":"))]
        if origin:
            args += ["-H", "Origin: " + origin]
        status, _, body, _ = curl(self.host.base + target, *args)
        return status, body

    def data_request(self, api, params, origin=None):
        args = ["-X", "POST", "-d", json.dumps(params, separators=(",", ":"))]
        if origin:
            args += ["-H", "Origin: " + origin]
        status, _, body, _ = curl(self.host.base + "/security/ovk/tpxdata?API=%d" % api, *args)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["pluginRetCode"], "0", answer)
        return answer

    def tap(self):
        self.data_request(5, {"appname": TAP_APP, "sessionhandle": "0", "datatype": str(CARD_TAP_TYPE),
                              "b64data": base64.b64encode(bytes.fromhex(CARD_UID)).decode()})

    def nfc(self, api, origin):
        """(status, answer) of API 21 or 22 for the tap applet."""
        args = ["-X", "POST", "-d", json.dumps({"appname": TAP_APP}, separators=(",", ":"))]
        if origin:
            args += ["-H", "Origin: " + origin]
        status, headers, body, _ = curl(self.host.base + "/security/ovk/tpxdata?API=%d" % api, *args)
        if origin:
            # Readable by the page that was refused.
            self.assertIn(hostlib.header(headers, "access-control-allow-origin"), (origin, "*"))
        return status, json.loads(body)

    def nfc_done(self, api, origin):
        status, answer = self.nfc(api, origin)
        self.assertEqual((status, answer.get("pluginRetCode")), (200, "0"), answer)

    def reached(self):
        return self.host.stderr_text.count("Incoming processrequest")

    def assert_tap_reaches(self, peers, receivers):
        """A tap's three events reach exactly the receivers, the card's UID in the first."""
        self.tap()
        for name in receivers:
            events = peers[name].events(3)
            self.assertEqual([e[4][0] for e in events], TAP_EVENTS, name)
            block = base64.b64decode(events[0][4][1], validate=True)
            self.assertTrue(block.endswith(bytes.fromhex(CARD_UID)), block.hex())
        time.sleep(QUIET * (1 if receivers else 4))  # the engine's pauses between the events
        for name, p in peers.items():
            if name not in receivers:
                self.assertTrue(p.silent_for(0.01), name)


class EventOrigins(NfcCalls, PluginHostCase):
    # Log level 1: the plug-in writes a line for every request it is given.
    # A short hold after the holder's last session: its end is waited for below.
    log_level = 1
    host_args = ("--allow-origin", BANK, "--allow-origin", SHOP, "--card-hold-grace", "200")

    def test_calls_without_arguments_reach_the_plugin(self):
        p = WampPeer(self.host.port)
        try:
            for tail in ([], [[], {"a": 1}], [["a"]]):
                with self.subTest(tail=tail):
                    rid, answer = p.call("demo/simple", *tail)
                    self.assertEqual(answer, [50, rid, {}, ["Hey THere"]])
            # The plug-in's own refusal of an argument that is not a text passes through.
            rid, answer = p.call("demo/simple", [1])
            self.assertEqual(answer, [8, 48, rid, {}, "wamp.error.unable_to_parse_message"])
        finally:
            p.close()

    def test_card_events_stay_with_the_origin_that_enabled_them(self):
        peers = {"bank": WampPeer(self.host.port, origin=BANK),
                 "bank2": WampPeer(self.host.port, origin=BANK),
                 "shop": WampPeer(self.host.port, origin=SHOP),
                 "none": WampPeer(self.host.port)}
        try:
            for p in peers.values():
                p.subscribe("com.ovk.nfc")
            self.data_request(21, {"appname": TAP_APP}, BANK)
            self.assert_tap_reaches(peers, ["bank", "bank2"])
            # While bank's pages are open, nobody else enables or disables them, and the
            # plug-in (so the engine) is not asked.
            before = self.reached()
            for api, origin in [(21, SHOP), (22, SHOP), (22, None), (21, None)]:
                with self.subTest(api=api, origin=origin):
                    self.assertEqual(self.nfc(api, origin), (409, {"error": "reader-busy"}))
            self.assertEqual(self.reached(), before)
            self.assert_tap_reaches(peers, ["bank", "bank2"])
            status = self.status()
            self.assertEqual(status["cardEvents"], {"enabled": True, "origin": BANK, "held": True, "inGrace": False})
            self.assertEqual(status["refusals"]["reader-busy"], 4)
            # Another tab of the same site shares them.
            self.nfc_done(21, BANK)
            self.assert_tap_reaches(peers, ["bank", "bank2"])
            # Bank lets go by its own API 22: the next enabler gets them.
            self.nfc_done(22, BANK)
            self.nfc_done(21, SHOP)
            self.assert_tap_reaches(peers, ["shop"])
            self.assertEqual(self.nfc(21, BANK), (409, {"error": "reader-busy"}))
            self.nfc_done(22, SHOP)
            self.data_request(21, {"appname": TAP_APP}, BANK)
            # Bank's last session closes: once the host has seen both sockets close and the
            # hold's grace is over, the next enabler gets them.
            for name in ("bank", "bank2"):
                peers.pop(name).close()
            deadline = time.monotonic() + 5
            while self.nfc(21, SHOP)[0] == 409:
                self.assertLess(time.monotonic(), deadline, "bank's hold did not end")
                time.sleep(0.05)
            self.assertEqual(self.status()["cardEvents"], {"enabled": True, "origin": SHOP, "held": True, "inGrace": False})
            self.assert_tap_reaches(peers, ["shop"])
            self.nfc_done(22, SHOP)
        finally:
            for p in peers.values():
                p.close()

    def test_every_spelling_of_enabling_is_read_as_the_plugin_reads_it(self):
        # (target, what the plug-in dispatches): 21, 22, or None for anything else.
        spellings = [
            ("/security/ovk/tpxdata?API=21", 21),
            ("/security/ovk/tpxdata?x=1&API&=21", 21),
            ("/security/ovk/tpxdata?x=1&API&=22", 22),
            ("/security/ovk/tpxdata?x=1&API&y=21", 21),
            ("/security/ovk/tpxdata?&API=&22", 22),
            ("/security/ovk/tpxdata?API=&&21", 21),
            ("/security/ovk/tpxdata?API=210&API=+021", 21),  # the last pair wins
            ("/security/ovk/tpxdata?API=21&API=210", None),
            ("/security/ovk/tpxdata?%41PI=21", None),
            ("/security/ovk/tpxdata?API=4294967317", None),
            ("/security/ovk/x&API=22/security/ovk/tpxdata?x=1", 22),  # pairs from the path too
            ("/security/ovk?z&API=21/security/ovk/tpxdata?y=1", 21),
            ("/security/ovk/x?API=21/security/ovk/tpxdata?y=1", None),
        ]
        bank = WampPeer(self.host.port, origin=BANK)
        try:
            self.data_request(21, {"appname": TAP_APP}, BANK)
            for target, api in spellings:
                with self.subTest(target=target):
                    # Another origin: refused exactly when the plug-in would change the events.
                    status, body = self.nfc_at(target, SHOP)
                    self.assertEqual(status == 409, api is not None, (status, body))
                    # The holder: the plug-in does what the host followed.
                    status, body = self.nfc_at(target, BANK)
                    answer = json.loads(body) if status == 200 else {}
                    owner = self.status()["cardEvents"]
                    if api == 21:
                        self.assertIn("nfcSessionId", answer, body)
                        self.assertEqual(owner, {"enabled": True, "origin": BANK, "held": True, "inGrace": False})
                    elif api == 22:
                        self.assertEqual(answer.get("pluginRetCode"), "0", body)
                        self.assertNotIn("nfcSessionId", answer, body)
                        self.assertFalse(owner["enabled"], owner)
                        self.data_request(21, {"appname": TAP_APP}, BANK)
                    else:
                        self.assertNotIn("nfcSessionId", answer, body)
                        self.assertEqual(owner, {"enabled": True, "origin": BANK, "held": True, "inGrace": False})
            self.nfc_done(22, BANK)
        finally:
            bank.close()


class CardHoldGrace(NfcCalls, PluginHostCase):
    """The holder's page reloads or reconnects: its events are not another site's meanwhile."""

    # Far longer than the test takes, so "within the grace" holds on a slow machine.
    host_args = ("--allow-origin", BANK, "--allow-origin", SHOP, "--card-hold-grace", "120000")

    def test_the_holder_keeps_the_events_while_its_page_reloads(self):
        peers = {"bank": WampPeer(self.host.port, origin=BANK),
                 "shop": WampPeer(self.host.port, origin=SHOP)}
        try:
            for p in peers.values():
                p.subscribe("com.ovk.nfc")
            self.data_request(21, {"appname": TAP_APP}, BANK)
            peers.pop("bank").close()
            deadline = time.monotonic() + 10
            while BANK in self.status()["sessions"]["wampByOrigin"]:
                self.assertLess(time.monotonic(), deadline, "bank's session did not end")
                time.sleep(0.05)
            # No page of bank is open, yet shop can neither take the events nor end them.
            self.assertEqual(self.status()["cardEvents"],
                             {"enabled": True, "origin": BANK, "held": True, "inGrace": True})
            for api in (21, 22):
                with self.subTest(api=api):
                    self.assertEqual(self.nfc(api, SHOP), (409, {"error": "reader-busy"}))
            # The reloaded page's session gets the taps without enabling again.
            peers["bank"] = WampPeer(self.host.port, origin=BANK)
            peers["bank"].subscribe("com.ovk.nfc")
            self.assert_tap_reaches(peers, ["bank"])
            self.assertEqual(self.nfc(21, SHOP), (409, {"error": "reader-busy"}))
            self.nfc_done(22, BANK)
        finally:
            for p in peers.values():
                p.close()

if __name__ == "__main__":
    require_plugin("Initialize", "Finalize", "ProcessRequest", "FreeMem", "WampConnectionInitialize",
                   "WampConnectionFinalize", "WampMessageReceive")
    hostlib.main()
