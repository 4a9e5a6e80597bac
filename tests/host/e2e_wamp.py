"""ovkhost's WAMP side against the recording stand-in plug-in, with a raw WebSocket
framer to reach the protocol's edges: the subprotocol, the origin check on the upgrade,
opening (HELLO/WELCOME) and closing (GOODBYE) by the host, forwarding, SendWampMessage
from the plug-in and from another thread, the message size limit and the send queue bound."""

import json
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, RawWebSocket, hello  # noqa: E402

MESSAGE_LIMIT = 1024 * 1024
QUEUE_LIMIT = 4 * 1024 * 1024
AUTOBAHN_OFFER = ("wamp.2.msgpack.batched,wamp.2.msgpack,wamp.2.ubjson.batched,wamp.2.ubjson,"
                  "wamp.2.cbor.batched,wamp.2.cbor,wamp.2.json.batched,wamp.2.json")


class Wamp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(args=["--allow-origin", "https://bank.example"])

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def joined(self, **kw):
        ws = RawWebSocket(self.host.port, **kw)
        self.assertEqual(ws.status, 101, ws.head)
        welcome = hello(ws)
        return ws, welcome

    def forwarded(self):
        return [r["message"] for r in self.host.records("WampMessageReceive")]

    def test_upgrade_rules(self):
        port = self.host.port
        cases = [
            # (subprotocol offer, origin, path, status)
            (AUTOBAHN_OFFER, None, "/wamp", 101),
            ("wamp.2.json", "https://bank.example", "/wamp", 101),
            (" wamp.2.json.batched ,  wamp.2.json ", "http://127.0.0.1:%d" % port, "/wamp", 101),
            ("wamp.2.json.batched", None, "/wamp", 400),
            ("wamp.2.jsonx,wamp.2", None, "/wamp", 400),
            (None, None, "/wamp", 400),
            ("wamp.2.json", "https://evil.example", "/wamp", 403),
            ("wamp.2.json", None, "/other", 404),
        ]
        for offer, origin, path, status in cases:
            with self.subTest(offer=offer, origin=origin, path=path):
                inits = len(self.host.records("WampConnectionInitialize"))
                ws = RawWebSocket(port, protocol=offer, origin=origin, path=path,
                                  extra_headers=["Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"])
                self.assertEqual(ws.status, status, ws.head)
                if status == 101:
                    self.assertEqual(ws.header("Sec-WebSocket-Protocol"), "wamp.2.json")
                    self.assertIsNone(ws.header("Sec-WebSocket-Extensions"))  # deflate declined
                    hello(ws)
                    self.host.wait_record("WampConnectionInitialize", inits + 1)
                    ws.close()
                    ws.expect_close()
                ws.shut()
                if status != 101:
                    time.sleep(0.05)
                    self.assertEqual(len(self.host.records("WampConnectionInitialize")), inits)

    def test_welcome_and_fresh_connection_ids(self):
        ids = set()
        sessions = set()
        for _ in range(3):
            ws, welcome = self.joined()
            self.assertEqual(welcome[0], 2)
            self.assertEqual(welcome[2], {"roles": {"broker": {}, "dealer": {}}})
            self.assertTrue(1 <= welcome[1] <= 2 ** 53, welcome)
            sessions.add(welcome[1])
            ws.send('["echo","id"]')
            self.assertEqual(ws.recv_text(), '["echo","id"]')
            rec = [r for r in self.host.records("WampMessageReceive") if r["message"] == '["echo","id"]'][-1]
            self.assertNotEqual(rec["connection"], "0")
            ids.add(rec["connection"])
            ws.close()
            self.assertEqual(ws.expect_close(), 1000)
            ws.shut()
        self.assertEqual(len(ids), 3)
        self.assertEqual(len(sessions), 3)
        # HELLO is the host's; the plug-in never sees it.
        self.assertFalse(any(m.startswith("[1,") for m in self.forwarded()))

    def test_message_before_hello_aborts(self):
        for first in ['[32,1,{},"topic"]', "not json", '[1,"realm"]', "[1.5,\"r\",{}]"]:
            with self.subTest(first=first):
                before = len(self.forwarded())
                inits = len(self.host.records("WampConnectionInitialize"))
                ws = RawWebSocket(self.host.port)
                ws.send(first)
                self.assertEqual(ws.recv_json(), [3, {}, "wamp.error.protocol_violation"])
                self.assertEqual(ws.expect_close(), 1000)
                ws.shut()
                self.assertEqual(len(self.forwarded()), before)
                self.assertEqual(len(self.host.records("WampConnectionInitialize")), inits)

    def test_goodbye_is_forwarded_answered_and_ends_forwarding(self):
        ws, _ = self.joined()
        ws.send('[6,{},"wamp.close.close_realm"]')
        self.assertEqual(ws.recv_json(), [6, {}, "wamp.close.goodbye_and_out"])
        self.host.wait_record("WampMessageReceive")
        self.assertIn('[6,{},"wamp.close.close_realm"]', self.forwarded())
        ws.send('["echo","after goodbye"]')
        ws.close()
        self.assertEqual(ws.expect_close(), 1000)
        ws.shut()
        time.sleep(0.1)
        self.assertNotIn('["echo","after goodbye"]', self.forwarded())

    def test_close_finalizes_the_connection(self):
        ws, _ = self.joined()
        ws.send('["echo","fin"]')
        ws.recv_text()
        conn = [r for r in self.host.records("WampMessageReceive") if r["message"] == '["echo","fin"]'][-1]["connection"]
        self.assertNotIn(conn, [r["connection"] for r in self.host.records("WampConnectionFinalize")])
        ws.shut()  # no close frame: the connection just drops
        fins = self.host.wait_record("WampConnectionFinalize", len(self.host.records("WampConnectionFinalize")) + 1)
        self.assertIn(conn, [r["connection"] for r in fins])

    def test_binary_frames_are_refused(self):
        ws, _ = self.joined()
        ws.send(b'["echo"]', opcode=2)
        self.assertEqual(ws.expect_close(), 1003)
        ws.shut()

    def test_ping_is_answered(self):
        ws, _ = self.joined()
        ws.send(b"are you there", opcode=9)
        opcode, payload = ws.recv()
        self.assertEqual((opcode, payload), (10, b"are you there"))
        ws.shut()

    def test_message_size_limit(self):
        for size, kept in [(MESSAGE_LIMIT, True), (MESSAGE_LIMIT + 1, False)]:
            with self.subTest(size=size):
                ws, _ = self.joined()
                text = '["big","' + "y" * (size - 10) + '"]'
                self.assertEqual(len(text), size)
                before = len(self.host.records("WampMessageReceive"))
                try:
                    ws.send(text)
                except (BrokenPipeError, ConnectionResetError):
                    self.assertFalse(kept)
                if kept:
                    recs = self.host.wait_record("WampMessageReceive", before + 1)
                    self.assertEqual(recs[-1]["length"], size)
                    ws.send('["echo","still open"]')
                    self.assertEqual(ws.recv_text(), '["echo","still open"]')
                else:
                    # The host stops reading at the frame's announced length: the rest of
                    # the send may meet a closed socket, and the close frame a reset.
                    self.assertIn(ws.expect_close(), (1009, None))
                    time.sleep(0.1)
                    self.assertEqual(len(self.host.records("WampMessageReceive")), before)
                ws.shut()

    def test_send_queue_bound(self):
        # Inside one WampMessageReceive nothing drains, so the queue holds all of a flood.
        per = 64 * 1024
        count = QUEUE_LIMIT // per
        ws, _ = self.joined()
        time.sleep(0.2)  # let the WELCOME's write complete, so the queue starts empty
        ws.send('["flood",%d,%d]' % (count, per))
        for i in range(count):
            item = ws.recv_json()
            self.assertEqual(item[:2], ["f", i])
        self.assertEqual(self.host.wait_record("flood")[-1]["accepted"], count)
        ws.send('["echo","alive"]')
        self.assertEqual(ws.recv_text(), '["echo","alive"]')
        ws.shut()
        # One message more than fits: the slow reader is dropped.
        ws, _ = self.joined()
        time.sleep(0.2)
        floods = len(self.host.records("flood"))
        ws.send('["flood",%d,%d]' % (count + 1, per))
        self.assertEqual(self.host.wait_record("flood", floods + 1)[-1]["accepted"], count)
        received = 0
        try:
            while True:
                opcode, _ = ws.recv(timeout=5)
                if opcode == 8:
                    break
                received += 1
        except (EOFError, ConnectionResetError):
            pass
        self.assertLess(received, count + 1)
        ws.shut()
        self.assertTrue(self.host.wait_line("bytes were waiting to be sent"))

    def test_send_to_unknown_connection_is_false(self):
        ws, _ = self.joined()
        ws.send('["unknown"]')
        self.assertEqual(ws.recv_json(), ["unknown", False, False])
        ws.shut()

    def test_send_from_another_thread(self):
        ws, _ = self.joined()
        ws.send('["thread",20]')
        self.assertEqual([ws.recv_json() for _ in range(20)], [["from-thread", i] for i in range(20)])
        ws.shut()


if __name__ == "__main__":
    hostlib.main()
