"""ovkhost with the built plug-in and the simulated engine, against a native WAMP client:
Autobahn|C++ with its own websocketpp transport, which speaks MessagePack only (only the
Origin header added). It joins, calls "demo/simple", subscribes, gets the three card events
of a tap that its origin enabled, unsubscribes and leaves with GOODBYE; a JSON session and
a MessagePack session of the same origin get the same events meanwhile.

OVK_AUTOBAHN_CPP_CLIENT names the client (tests/host/autobahn_cpp_client.cpp), built by the
test fixture that unpacks Autobahn|C++'s headers."""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import WampPeer  # noqa: E402
from e2e_plugin_http import PluginHostCase  # noqa: E402
from e2e_plugin_wamp import TAP_EVENTS, NfcCalls  # noqa: E402

CLIENT = os.environ.get("OVK_AUTOBAHN_CPP_CLIENT", "")
CLIENT_SECONDS = 20


class Lines:
    """The lines a process writes, read on a thread of their own."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=10):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the client said nothing more after %r" % (self.seen,))
        if line is None:
            raise AssertionError("the client ended after %r" % (self.seen,))
        self.seen.append(line)
        return line

    def until(self, prefix, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line
            if line.startswith("failed"):
                raise AssertionError("client: " + line)


@unittest.skipUnless(CLIENT and os.path.exists(CLIENT), "the Autobahn|C++ client is not built")
class NativeClient(NfcCalls, PluginHostCase):
    log_level = 1

    def test_session_with_card_events(self):
        origin = "http://127.0.0.1:%d" % self.host.port
        others = [WampPeer(self.host.port, origin=origin),
                  WampPeer(self.host.port, origin=origin, serialization="msgpack")]
        process = subprocess.Popen(
            [CLIENT, "ws://127.0.0.1:%d/wamp" % self.host.port, origin, str(len(TAP_EVENTS)),
             str(CLIENT_SECONDS)], stdout=subprocess.PIPE, text=True)
        try:
            for p in others:
                p.subscribe()
            out = Lines(process)
            joined = out.until("joined ")
            self.assertTrue(1 <= int(joined.split()[1]) <= 2 ** 53, joined)
            self.assertEqual(out.until("result "), "result Hey THere")
            out.until("ready")
            self.assertTrue(self.host.wait_line("WAMP connection opened (wamp.2.msgpack)"))
            self.nfc_done(21, origin)
            self.tap()
            events = [out.until("event ").split(" ")[1:] for _ in TAP_EVENTS]
            self.assertEqual([e[0] for e in events], TAP_EVENTS)
            self.assertEqual(out.next(), "unsubscribed")
            self.assertEqual(out.next(), "left wamp.close.goodbye_and_out")
            self.assertEqual(out.next(), "closed by the host")
            self.assertEqual(process.wait(timeout=10), 0)
            # The same events, in the same order, to the JSON and the MessagePack session.
            for p in others:
                self.assertEqual([e[4] for e in p.events(len(TAP_EVENTS))], events)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            for p in others:
                p.close()


if __name__ == "__main__":
    hostlib.main()
