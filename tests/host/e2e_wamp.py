"""ovkhost as a WAMP router, against the recording stand-in plug-in, with a raw WebSocket
framer to reach the protocol's edges: the subprotocol and the origin check on the upgrade;
sessions of the host's own (HELLO, GOODBYE and the protocol violations the host ends
with ABORT); one connection of the host's towards the plug-in, which is subscribed while
any session is and gets the calls under the host's request ids; events fanned out to the
subscribed sessions of the origin that enabled NFC events; the call time limit; the
limits on sessions, subscriptions and pending calls; the message size limit and the send
queue bound."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, RawWebSocket, WampPeer, curl, hello, hello_msgpack  # noqa: E402

import msgpack  # noqa: E402

MESSAGE_LIMIT = 1024 * 1024
QUEUE_LIMIT = 4 * 1024 * 1024
MAX_ID = 2 ** 53
MAX_SESSIONS = 64
SESSIONS_PER_ORIGIN = 32
MAX_SUBSCRIPTIONS = 16
MAX_PENDING_CALLS = 16
CALL_TIMEOUT_MS = 600
# How long bank still holds the card events after its last session closed.
CARD_HOLD_GRACE_MS = 100
BANK = "https://bank.example"
SHOP = "https://shop.example"
AUTOBAHN_OFFER = ("wamp.2.msgpack.batched,wamp.2.msgpack,wamp.2.ubjson.batched,wamp.2.ubjson,"
                  "wamp.2.cbor.batched,wamp.2.cbor,wamp.2.json.batched,wamp.2.json")
VIOLATION = "wamp.error.protocol_violation"


def nfc_request(host, origin=None, query="API=21"):
    """(status, the answer's JSON) of an NFC request."""
    args = ["-X", "POST", "-d", '{"appname":"nfcapp"}']
    if origin:
        args += ["-H", "Origin: " + origin]
    status, _, body, _ = curl(host.base + "/security/ovk/tpxdata?" + query, *args)
    return status, json.loads(body)


def enable_nfc(host, origin=None, query="API=21"):
    status, answer = nfc_request(host, origin, query)
    assert status == 200, answer
    return answer


class Router(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(args=["--allow-origin", BANK, "--allow-origin", SHOP,
                              "--call-timeout", str(CALL_TIMEOUT_MS),
                              "--card-hold-grace", str(CARD_HOLD_GRACE_MS)])

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def setUp(self):
        self.peers = []
        # Card events to sessions without Origin unless a test says otherwise.
        enable_nfc(self.host)

    def tearDown(self):
        for peer in self.peers:
            peer.close()

    def peer(self, origin=None, serialization="json"):
        p = WampPeer(self.host.port, origin=origin, serialization=serialization)
        self.peers.append(p)
        return p

    def seen(self):
        """The messages the plug-in was given, in order (the record keeps 200 bytes of each:
        longer ones are left out)."""
        return [json.loads(r["message"]) for r in self.host.records("WampMessageReceive")
                if r["length"] <= 200]

    def plugin_subscribed(self):
        states = self.host.records("subscribed")
        return bool(states) and states[-1]["value"]

    def wait_plugin_subscribed(self, value, timeout=5):
        deadline = time.monotonic() + timeout
        while self.plugin_subscribed() != value and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.plugin_subscribed() == value

    def test_upgrade_rules(self):
        port = self.host.port
        cases = [
            # (subprotocol offer, origin, path, status, the subprotocol chosen)
            (AUTOBAHN_OFFER, None, "/wamp", 101, "wamp.2.msgpack"),
            ("wamp.2.json", BANK, "/wamp", 101, "wamp.2.json"),
            (" wamp.2.json.batched ,  wamp.2.json ", "http://127.0.0.1:%d" % port, "/wamp", 101,
             "wamp.2.json"),
            # The client's order decides.
            ("wamp.2.json, wamp.2.msgpack", None, "/wamp", 101, "wamp.2.json"),
            ("wamp.2.cbor,wamp.2.msgpack,wamp.2.json", None, "/wamp", 101, "wamp.2.msgpack"),
            ("wamp.2.msgpack", SHOP, "/wamp", 101, "wamp.2.msgpack"),
            ("wamp.2.json.batched", None, "/wamp", 400, None),
            ("wamp.2.msgpack.batched,wamp.2.cbor", None, "/wamp", 400, None),
            ("wamp.2.jsonx,wamp.2", None, "/wamp", 400, None),
            (None, None, "/wamp", 400, None),
            ("wamp.2.json", "https://evil.example", "/wamp", 403, None),
            ("wamp.2.msgpack", None, "/other", 404, None),
        ]
        for offer, origin, path, status, chosen in cases:
            with self.subTest(offer=offer, origin=origin, path=path):
                ws = RawWebSocket(port, protocol=offer, origin=origin, path=path,
                                  extra_headers=["Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"])
                self.assertEqual(ws.status, status, ws.head)
                if status == 101:
                    self.assertEqual(ws.header("Sec-WebSocket-Protocol"), chosen)
                    self.assertIsNone(ws.header("Sec-WebSocket-Extensions"))  # deflate declined
                    welcome = hello_msgpack(ws) if chosen == "wamp.2.msgpack" else hello(ws)
                    self.assertEqual(welcome[0], 2)
                    ws.close()
                    ws.expect_close()
                elif status == 400:
                    self.assertIn("wamp.2.json or wamp.2.msgpack", ws.body.decode())
                ws.shut()

    def test_one_connection_towards_the_plugin(self):
        peers = [self.peer() for _ in range(3)]
        ids = [p.session for p in peers]
        self.assertEqual(len(set(ids)), 3)
        for p in peers:
            self.assertEqual(p.welcome[2], {"roles": {"broker": {}, "dealer": {}}})
            self.assertTrue(1 <= p.session <= MAX_ID, p.welcome)
        before = len(self.host.records("WampMessageReceive"))
        # The same request id from every session; each gets its own answer back.
        for i, p in enumerate(peers):
            p.send([48, 7, {}, "fake.echo", ["from", i]])
        for i, p in enumerate(peers):
            self.assertEqual(p.recv(), [50, 7, {}, ["from", i]])
        inits = self.host.records("WampConnectionInitialize")
        self.assertEqual(len(inits), 1)  # announced once, at start
        calls = [r for r in self.host.records("WampMessageReceive")[before:]]
        self.assertEqual({r["connection"] for r in calls}, {inits[0]["connection"]})
        host_ids = [json.loads(r["message"])[1] for r in calls]
        self.assertEqual(len(set(host_ids)), 3)
        for rid in host_ids:
            self.assertTrue(1 <= rid <= MAX_ID)
        # HELLO and GOODBYE are the host's; the plug-in never sees them.
        peers[0].send([6, {}, "wamp.close.close_realm"])
        self.assertEqual(peers[0].recv(), [6, {}, "wamp.close.goodbye_and_out"])
        self.assertFalse(any(m[0] in (1, 6) for m in self.seen()))

    def test_protocol_violations_end_the_session(self):
        cases = [
            ("not json", "before HELLO"),
            ("[]", "before HELLO"),
            ("{}", "before HELLO"),
            ('[32,1,{},"topic"]', "before HELLO"),
            ('[1,"realm1"]', "before HELLO"),
            ("not json", None),
            ("[]", None),
            ("{}", None),
            ('["echo","x"]', None),
            ("[32.0,1,{},\"t\"]", None),
            ('[1,"realm1",{}]', None),                                 # HELLO twice
            ('[48,0,{},"fake.echo",["x"]]', None),                     # id 0
            ('[48,%d,{},"fake.echo",["x"]]' % (MAX_ID + 1), None),     # id 2^53 + 1
            ('[48,1.5,{},"fake.echo",["x"]]', None),                   # id 1.5
            ('[48,-3,{},"fake.echo",["x"]]', None),
            ('[34,2,0]', None),                                       # subscription id 0
            ('[48,3,[],"fake.echo"]', None),                           # Options not a dict
            ('[36,1,2,{}]', None),                                     # a router's message
            ('[99,1]', None),                                          # no WAMP type
        ]
        for text, when in cases:
            with self.subTest(text=text, when=when):
                before = len(self.seen())
                ws = RawWebSocket(self.host.port)
                if when is None:
                    self.assertEqual(hello(ws)[0], 2)
                ws.send(text)
                abort = ws.recv_json()
                self.assertEqual((abort[0], abort[2]), (3, VIOLATION), abort)
                self.assertIsInstance(abort[1].get("message"), str)
                self.assertEqual(ws.expect_close(), 1000)
                ws.shut()
                self.assertEqual(len(self.seen()), before)
        self.assertTrue(self.host.wait_line("WAMP protocol violation: HELLO inside a session; session aborted"))

    def test_largest_id_is_taken(self):
        p = self.peer()
        p.send([48, MAX_ID, {}, "fake.echo", ["x"]])
        self.assertEqual(p.recv(), [50, MAX_ID, {}, ["x"]])

    def test_goodbye_then_close_and_nothing_after(self):
        ws = RawWebSocket(self.host.port)
        hello(ws)
        # GOODBYE and a HELLO right behind it: the session is over, the HELLO is late.
        ws.send('[6,{},"wamp.close.close_realm"]')
        ws.send('[1,"realm1",{}]')
        self.assertEqual(ws.recv_json(), [6, {}, "wamp.close.goodbye_and_out"])
        self.assertEqual(ws.expect_close(), 1000)  # the host closes, the client need not
        ws.shut()

    def test_publish(self):
        p = self.peer()
        p.send([16, 1, {}, "some.topic", [1]])  # no acknowledge: no answer at all
        p.send([16, 2, {"acknowledge": False}, "some.topic"])
        rid, answer = p.call("fake.echo", ["still here"])
        self.assertEqual(answer, [50, rid, {}, ["still here"]])
        p.send([16, 3, {"acknowledge": True}, "some.topic", [1]])
        self.assertEqual(p.recv(), [8, 16, 3, {}, "wamp.error.message_type_not_supported"])
        self.assertFalse(any(m[0] == 16 for m in self.seen()))

    def test_other_roles_are_refused_with_their_type(self):
        p = self.peer()
        for message in ([64, 5, {}, "my.procedure"], [66, 6, 1], [70, 7, {}], [49, 8, {}]):
            with self.subTest(message=message):
                p.send(message)
                self.assertEqual(p.recv(), [8, message[0], message[1], {},
                                            "wamp.error.message_type_not_supported"])
        rid, answer = p.call("fake.echo", [])
        self.assertEqual(answer[:2], [50, rid])

    def test_calls_and_their_answers(self):
        p = self.peer()
        cases = [
            # (CALL tail after the procedure, what the plug-in is given after it, answer tail)
            ([], [[""]], [[""]]),                                  # no Arguments
            ([[], {"a": 1}], [[""], {"a": 1}], [[""], {"a": 1}]),  # empty Arguments, ArgumentsKw
            ([[1, "b"], {"k": True}], [[1, "b"], {"k": True}], [[1, "b"], {"k": True}]),
            ([["x"]], [["x"]], [["x"]]),
        ]
        for tail, given, answered in cases:
            with self.subTest(tail=tail):
                before = len(self.seen())
                rid, answer = p.call("fake.echo", *tail)
                self.assertEqual(answer, [50, rid, {}] + answered)
                forwarded = self.seen()[before:]
                self.assertEqual(len(forwarded), 1)
                self.assertEqual(forwarded[0][0], 48)
                self.assertEqual(forwarded[0][2:], [{}, "fake.echo"] + given)
        rid, answer = p.call("fake.error")
        self.assertEqual(answer, [8, 48, rid, {}, "fake.error.refused", ["no"]])
        rid, answer = p.call("no.such.procedure", ["a"])
        self.assertEqual(answer, [8, 48, rid, {}, "error.unknown_request"])

    def test_subscriptions_and_the_plugins(self):
        p = self.peer()
        q = self.peer()
        subs_before = len(self.host.records("subscribed"))
        first = p.subscribe("ovk.nfc")
        self.assertTrue(1 <= first <= MAX_ID)
        self.assertNotEqual(first, 7814135367)
        self.assertEqual(p.subscribe("ovk.nfc"), first)  # the same topic: the same subscription
        second = p.subscribe("other.topic")
        self.assertNotEqual(second, first)
        theirs = q.subscribe("ovk.nfc")
        self.assertNotIn(theirs, (first, second))
        # The plug-in was subscribed once, by the first.
        self.assertTrue(self.wait_plugin_subscribed(True))
        self.assertEqual(len(self.host.records("subscribed")), subs_before + 1)
        p.send([34, 40, 123456789])
        self.assertEqual(p.recv(), [8, 34, 40, {}, "wamp.error.no_such_subscription"])
        p.send([34, 41, theirs])  # another session's
        self.assertEqual(p.recv(), [8, 34, 41, {}, "wamp.error.no_such_subscription"])
        p.send([34, 42, first])
        self.assertEqual(p.recv(), [35, 42])
        p.send([34, 43, first])
        self.assertEqual(p.recv(), [8, 34, 43, {}, "wamp.error.no_such_subscription"])
        p.send([34, 44, second])
        self.assertEqual(p.recv(), [35, 44])
        self.assertTrue(self.plugin_subscribed())  # q still is
        q.close()  # the last one leaves by dropping its socket
        self.assertTrue(self.wait_plugin_subscribed(False))
        self.assertEqual(len(self.host.records("subscribed")), subs_before + 2)

    def test_events_fan_out(self):
        a, b, idle = self.peer(), self.peer(), self.peer()
        bank = self.peer(origin=BANK)
        sub_a, sub_b = a.subscribe(), b.subscribe()
        b_other = b.subscribe("second.topic")
        bank.subscribe()
        a.send([48, 99, {}, "fake.events", [3, 0]])
        got_a = a.events(3)  # sent from inside the call, so before its answer
        self.assertEqual(a.recv(), [50, 99, {}, [3]])
        got_b = b.events(6)
        self.assertEqual([e[1] for e in got_a], [sub_a] * 3)
        self.assertEqual(sorted(e[1] for e in got_b), sorted([sub_b] * 3 + [b_other] * 3))
        for e in got_a + got_b:
            self.assertTrue(1 <= e[2] <= MAX_ID, e)
            self.assertEqual(e[3], {})
        self.assertEqual([e[4] for e in got_a], [["e", i, ""] for i in range(3)])
        publications = [e[2] for e in got_a]
        self.assertEqual(len(set(publications)), 3)  # one of its own for each event
        self.assertEqual({e[2] for e in got_b}, set(publications))
        # Nothing for a session without subscription, or of another origin: its next
        # message is the answer to its own call.
        for other in (idle, bank):
            rid, answer = other.call("fake.echo", [])
            self.assertEqual(answer[:2], [50, rid])
        # One leaves; the other still receives, also events from the plug-in's own thread.
        a.send([6, {}, "wamp.close.close_realm"])
        self.assertEqual(a.recv(), [6, {}, "wamp.close.goodbye_and_out"])
        b.send([48, 99, {}, "fake.thread", [5]])
        self.assertEqual(b.recv(), [50, 99, {}, ["started"]])
        got = b.events(10)
        for sub in (sub_b, b_other):
            self.assertEqual([e[4] for e in got if e[1] == sub], [["t", i] for i in range(5)])

    def test_card_events_go_to_the_origin_that_enabled_them(self):
        nobody, bank, shop = self.peer(), self.peer(origin=BANK), self.peer(origin=SHOP)
        for p in (nobody, bank, shop):
            p.subscribe()
        listeners = [("none", nobody), ("bank", bank), ("shop", shop)]

        def who_gets_events():
            # An event from inside a call of the first; then each reads up to the answer
            # of a call of its own, which comes after any event queued for it.
            rid = nobody.next_id()
            nobody.send([48, rid, {}, "fake.events", [1, 0]])
            got = []
            for name, p in listeners:
                if p is not nobody:
                    rid = p.next_id()
                    p.send([48, rid, {}, "fake.echo", []])
                events = 0
                while True:
                    message = p.recv()
                    if message[0] != 36:
                        break
                    events += 1
                self.assertEqual(message[:2], [50, rid])
                if events:
                    got.append(name)
            return got

        self.assertEqual(who_gets_events(), ["none"])
        # Enabled without Origin, and a session without Origin is open: theirs until they
        # let go.
        self.assertEqual(nfc_request(self.host, BANK)[0], 409)
        enable_nfc(self.host, None, "API=22")
        self.assertEqual(who_gets_events(), [])
        enable_nfc(self.host, BANK)
        self.assertEqual(who_gets_events(), ["bank"])
        self.assertTrue(self.host.wait_line("enabled NFC events: card events go to WAMP sessions of " + BANK))
        # A refused enabling changes nothing.
        self.assertEqual(enable_nfc(self.host, BANK, "API=21&fail=1")["pluginRetCode"], "12")
        self.assertEqual(who_gets_events(), ["bank"])
        # While a session of bank is open, no other caller enables or disables them, by any
        # reading of the URL the plug-in has, and the plug-in is not asked.
        reached = len(self.host.records("ProcessRequest"))
        for origin, query in [(SHOP, "x=1&API=21"), (SHOP, "API=22"), (None, "API=22"),
                              (SHOP, "API=5&API=21"), (SHOP, "API=&&21")]:
            with self.subTest(origin=origin, query=query):
                self.assertEqual(nfc_request(self.host, origin, query), (409, {"error": "reader-busy"}))
        self.assertEqual(len(self.host.records("ProcessRequest")), reached)
        self.assertEqual(who_gets_events(), ["bank"])
        # Another tab of bank's own may.
        enable_nfc(self.host, BANK, "x=1&API=21")
        self.assertEqual(who_gets_events(), ["bank"])
        # Once bank's last session is gone, and the grace after it, the next enabler gets them.
        bank.send([6, {}, "wamp.close.close_realm"])
        self.assertEqual(bank.recv(), [6, {}, "wamp.close.goodbye_and_out"])
        listeners.remove(("bank", bank))
        deadline = time.monotonic() + 5
        while nfc_request(self.host, SHOP, "x=1&API=21")[0] == 409:
            self.assertLess(time.monotonic(), deadline, "bank's hold did not end")
            time.sleep(0.02)
        self.assertEqual(who_gets_events(), ["shop"])
        # Its own disabling leaves them to nobody, and to the next enabler.
        self.assertEqual(nfc_request(self.host, None, "API=22")[0], 409)
        enable_nfc(self.host, SHOP, "API=22")
        self.assertEqual(nfc_request(self.host, None, "API=22")[0], 200)

    def test_call_time_limit(self):
        p = self.peer()
        started = time.monotonic()
        p.send([48, 1, {}, "fake.silent", []])
        p.send([48, 2, {}, "fake.late", [CALL_TIMEOUT_MS * 2]])
        self.assertEqual(p.recv(), [8, 48, 1, {}, "wamp.error.canceled"])
        self.assertEqual(p.recv(), [8, 48, 2, {}, "wamp.error.canceled"])
        self.assertGreaterEqual(time.monotonic() - started, CALL_TIMEOUT_MS / 1000 * 0.9)
        # The late answer finds no call waiting and is dropped.
        time.sleep(CALL_TIMEOUT_MS * 1.5 / 1000)
        rid, answer = p.call("fake.echo", ["next"])
        self.assertEqual(answer, [50, rid, {}, ["next"]])
        self.assertTrue(self.host.wait_line("WAMP call not answered by the plug-in within %d ms; "
                                            "answered wamp.error.canceled" % CALL_TIMEOUT_MS))

    def test_subscription_limit(self):
        p = self.peer()
        subs = [p.subscribe("topic.%d" % i) for i in range(MAX_SUBSCRIPTIONS)]
        self.assertEqual(len(set(subs)), MAX_SUBSCRIPTIONS)
        p.send([32, 100, {}, "one.more"])
        self.assertEqual(p.recv(), [8, 32, 100, {}, "ovkhost.error.too_many_subscriptions"])
        self.assertEqual(p.subscribe("topic.3"), subs[3])  # an existing one is no more
        p.send([34, 101, subs[0]])
        self.assertEqual(p.recv(), [35, 101])
        p.subscribe("one.more")

    def test_pending_call_limit(self):
        p = self.peer()
        for i in range(MAX_PENDING_CALLS):
            p.send([48, i + 1, {}, "fake.silent", []])
        p.send([48, 100, {}, "fake.silent", []])
        self.assertEqual(p.recv(), [8, 48, 100, {}, "ovkhost.error.too_many_calls"])
        canceled = sorted(p.recv()[2] for _ in range(MAX_PENDING_CALLS))
        self.assertEqual(canceled, list(range(1, MAX_PENDING_CALLS + 1)))
        rid, answer = p.call("fake.echo", [])  # room again
        self.assertEqual(answer[:2], [50, rid])

    def test_closed_session_gets_nothing(self):
        p = self.peer()
        p.subscribe()
        p.send([48, 1, {}, "fake.late", [200]])
        p.close()
        time.sleep(0.5)
        self.assertTrue(self.wait_plugin_subscribed(False))
        q = self.peer()
        rid, answer = q.call("fake.echo", [])
        self.assertEqual(answer[:2], [50, rid])

    def test_frames_of_the_other_kind_are_refused(self):
        for serialization, opcode in [("json", 2), ("msgpack", 1)]:
            with self.subTest(serialization=serialization):
                before = len(self.seen())
                p = self.peer(serialization=serialization)
                p.ws.send(b'[48,1,{},"fake.echo",[]]', opcode=opcode)
                abort = p.recv()
                self.assertEqual((abort[0], abort[2]), (3, VIOLATION), abort)
                self.assertEqual(p.ws.expect_close(), 1003)
                self.assertEqual(len(self.seen()), before)
        self.assertTrue(self.host.wait_line(
            "WAMP protocol violation: a text WebSocket message in a wamp.2.msgpack session"))

    def test_msgpack_violations_end_the_session(self):
        call = [48, 1, {}, "fake.echo"]
        cases = [
            # (frame, before HELLO, what the ABORT says)
            (b"\xc1", True, "not one valid MessagePack value"),
            (b'[1,"realm1",{}]', True, "not one valid MessagePack value"),  # JSON, framed binary
            (b"\x93\x01\x02", False, "not one valid MessagePack value"),    # cut short
            (msgpack.packb([6, {}, "x"]) + b"\x01", False, "not one valid MessagePack value"),
            (msgpack.packb([48, 1, {1: 2}, "fake.echo"]), False, "a map key is not a string"),
            (b"\x94\x30\x01\x82\xa1k\x01\xa1k\x02\xa1p", False, "the same key twice"),
            (msgpack.packb(call + [[2 ** 53 + 1]]), False, "beyond 2^53"),
            (msgpack.packb(call + [[-2 ** 53 - 1]]), False, "beyond 2^53"),
            (msgpack.packb(call + [[float("nan")]]), False, "not finite"),
            (msgpack.packb(call + [[msgpack.ExtType(1, b"x")]]), False, "extension type"),
            (msgpack.packb(call + [["\x00AQID"]]), False, "begins with NUL"),
            (b"\x94\x30\x01\x80\xa2\xff\xfe", False, "not UTF-8"),
            (b"\x91" * 65 + b"\x01", False, "nest deeper than 64"),
        ]
        for frame, before_hello, why in cases:
            with self.subTest(frame=frame[:20], before_hello=before_hello):
                before = len(self.seen())
                ws = RawWebSocket(self.host.port, protocol="wamp.2.msgpack")
                if not before_hello:
                    self.assertEqual(hello_msgpack(ws)[0], 2)
                ws.send(frame, opcode=2)
                abort = ws.recv_msgpack()
                self.assertEqual((abort[0], abort[2]), (3, VIOLATION), abort)
                self.assertIn(why, abort[1].get("message"), abort)
                self.assertEqual(ws.expect_close(), 1000)
                ws.shut()
                self.assertEqual(len(self.seen()), before)
        self.assertTrue(self.host.wait_line("WAMP protocol violation: a MessagePack message the "
                                            "host cannot read: a map key is not a string"))

    def test_msgpack_values_reach_the_plugin_as_json_and_back(self):
        m, j = self.peer(serialization="msgpack"), self.peer()
        args = [b"\x00\x01\xfe\xff", b"", "\u00e9 \"\\", 2 ** 53, -2 ** 53, 1.5, 1.0, True, None,
                {"k": [b"\x07"], "": {}}, "\x00 inside"[1:] + "\x00"]
        rid, answer = m.call("fake.echo", args, {"kw": b"\x01"})
        self.assertEqual(answer, [50, rid, {}, args, {"kw": b"\x01"}])
        self.assertIsInstance(answer[3][6], float)  # 1.0 stays a float
        # The plug-in reads JSON: binary as a NUL and its Base64, the rest as it was.
        forwarded = self.seen()[-1]
        self.assertEqual(forwarded[4][:3], ["\x00AAH+/w==", "\x00", "\u00e9 \"\\"])
        self.assertEqual(forwarded[4][3:6], [2 ** 53, -2 ** 53, 1.5])
        self.assertEqual(forwarded[5], {"kw": "\x00AQ=="})
        # A JSON session's binary string is binary to a MessagePack client and stays text to
        # a JSON one.
        rid, answer = j.call("fake.echo", ["\x00AQID", "\x00not base64"])
        self.assertEqual(answer, [50, rid, {}, ["\x00AQID", "\x00not base64"]])
        # GOODBYE ends a MessagePack session as it ends a JSON one.
        m.send([6, {}, "wamp.close.close_realm"])
        self.assertEqual(m.recv(), [6, {}, "wamp.close.goodbye_and_out"])
        self.assertEqual(m.ws.expect_close(), 1000)

    def test_events_reach_json_and_msgpack_sessions_alike(self):
        m, j = self.peer(serialization="msgpack"), self.peer()
        sub_m, sub_j = m.subscribe(), j.subscribe()
        m.send([48, 99, {}, "fake.events", [3, 0]])
        got_m = m.events(3)
        self.assertEqual(m.recv(), [50, 99, {}, [3]])
        got_j = j.events(3)
        self.assertEqual([e[1] for e in got_m], [sub_m] * 3)
        self.assertEqual([e[1] for e in got_j], [sub_j] * 3)
        # One publication each, the same for both sessions, with the same arguments.
        self.assertEqual([e[2:] for e in got_m], [e[2:] for e in got_j])
        self.assertEqual([e[4] for e in got_m], [["e", i, ""] for i in range(3)])

    def test_ping_is_answered(self):
        p = self.peer()
        p.ws.send(b"are you there", opcode=9)
        self.assertEqual(p.ws.recv(), (10, b"are you there"))

    def test_message_size_limit(self):
        for size, kept in [(MESSAGE_LIMIT, True), (MESSAGE_LIMIT + 1, False)]:
            with self.subTest(size=size):
                p = self.peer()
                head = '[48,1,{},"fake.echo",["'
                text = head + "y" * (size - len(head) - 3) + '"]]'
                self.assertEqual(len(text), size)
                try:
                    p.send(text)
                except (BrokenPipeError, ConnectionResetError):
                    self.assertFalse(kept)
                if kept:
                    answer = p.recv()
                    self.assertEqual(answer[:3], [50, 1, {}])
                    self.assertEqual(len(answer[3][0]), size - len(head) - 3)
                else:
                    # The host stops reading at the frame's announced length: the rest of
                    # the send may meet a closed socket, and the close frame a reset.
                    self.assertIn(p.ws.expect_close(), (1009, None))

    def test_send_queue_bound(self):
        # The plug-in sends its events from inside the call, on the session's own strand:
        # nothing drains meanwhile, so the queue holds all of them. The router's ids make
        # each event a few bytes longer than the plug-in's.
        per = 64 * 1024
        fits = QUEUE_LIMIT // per - 2
        p = self.peer()
        p.subscribe()
        time.sleep(0.2)  # let the WELCOME and SUBSCRIBED go out, so the queue starts empty
        p.send([48, 1, {}, "fake.events", [fits, per]])
        for i in range(fits):
            event = p.recv()
            self.assertEqual((event[0], event[4][:2]), (36, ["e", i]))
        self.assertEqual(p.recv(), [50, 1, {}, [fits]])
        rid, answer = p.call("fake.echo", ["alive"])
        self.assertEqual(answer, [50, rid, {}, ["alive"]])
        # More than fits: the slow reader is dropped.
        q = self.peer()
        q.subscribe()
        time.sleep(0.2)
        q.send([48, 1, {}, "fake.events", [QUEUE_LIMIT // per + 2, per]])
        received = 0
        try:
            while True:
                opcode, _ = q.ws.recv(timeout=5)
                if opcode == 8:
                    break
                received += 1
        except (EOFError, ConnectionResetError):
            pass
        self.assertLess(received, QUEUE_LIMIT // per + 2)
        self.assertTrue(self.host.wait_line("bytes were waiting to be sent"))

    def test_plugin_reaches_only_the_hosts_connection(self):
        p = self.peer()
        p.subscribe()
        rid, answer = p.call("fake.unknown")
        self.assertEqual(answer, [50, rid, {}, [False, False]])


class SessionLimit(unittest.TestCase):
    def test_at_and_past_the_limit(self):
        with Host(args=["--allow-origin", BANK, "--allow-origin", SHOP]) as h:
            # Each origin (and callers without Origin) its share.
            peers = [WampPeer(h.port, origin=[None, BANK][i % 2]) for i in range(MAX_SESSIONS)]
            try:
                self.assertEqual(len({p.session for p in peers}), MAX_SESSIONS)
                ws = RawWebSocket(h.port, origin=SHOP)
                self.assertEqual(ws.status, 101)
                abort = hello(ws)
                self.assertEqual((abort[0], abort[2]), (3, "ovkhost.error.too_many_sessions"))
                self.assertEqual(ws.expect_close(), 1000)
                ws.shut()
                self.assertTrue(h.wait_line("WAMP session refused: %d sessions are open" % MAX_SESSIONS))
                # One leaves: there is room for one more.
                peers[0].send([6, {}, "wamp.close.normal"])
                self.assertEqual(peers[0].recv(), [6, {}, "wamp.close.goodbye_and_out"])
                peers.pop(0).close()
                peers.append(WampPeer(h.port))
            finally:
                for p in peers:
                    p.close()

    def test_one_origin_holds_half(self):
        with Host(args=["--allow-origin", BANK, "--allow-origin", SHOP]) as h:
            peers = [WampPeer(h.port, origin=SHOP) for _ in range(SESSIONS_PER_ORIGIN)]
            try:
                ws = RawWebSocket(h.port, origin=SHOP)
                self.assertEqual(ws.status, 101)
                abort = hello(ws)
                self.assertEqual(abort, [3, {"message": "at most %d sessions of one origin may be open at once"
                                             % SESSIONS_PER_ORIGIN}, "ovkhost.error.too_many_sessions"])
                self.assertEqual(ws.expect_close(), 1000)
                ws.shut()
                self.assertTrue(h.wait_line("WAMP session refused: %d WAMP sessions of %s are open, the share of one origin"
                                            % (SESSIONS_PER_ORIGIN, SHOP)))
                # Another allowed origin gets in, and so do callers without Origin.
                peers += [WampPeer(h.port, origin=BANK), WampPeer(h.port)]
                # One of the share leaves: room for that origin again.
                peers[0].send([6, {}, "wamp.close.normal"])
                self.assertEqual(peers[0].recv(), [6, {}, "wamp.close.goodbye_and_out"])
                peers.pop(0).close()
                peers.append(WampPeer(h.port, origin=SHOP))
            finally:
                for p in peers:
                    p.close()


if __name__ == "__main__":
    hostlib.main()
