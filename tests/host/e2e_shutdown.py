"""ovkhost's orderly stop: SIGTERM or SIGINT during a load of requests ends the host
promptly with exit code 0; requests in flight are answered whole, none half; WAMP clients
are told; the plug-in is finalised after its last call."""

import http.client
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, RawWebSocket, hello  # noqa: E402

BODY = 256 * 1024
CLIENTS = 12
MAX_REQUESTS = 400     # per client, so the load ends by itself
STOP_WITHIN = 1.0      # seconds from the signal to the exit
GOODBYE_WAIT = 1.0     # seconds a WAMP client has to answer the host's GOODBYE


class Load:
    """Clients on keep-alive connections asking for slow, large answers until the host goes."""

    def __init__(self, port):
        self.port = port
        self.whole = 0
        self.half = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self):
        conn = None
        for _ in range(MAX_REQUESTS):
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("GET", "/security/ovk/slow?ms=20&size=%d" % BODY)
                resp = conn.getresponse()
                data = resp.read()  # raises IncompleteRead on a cut answer
                if resp.status != 200 or len(data) != BODY:
                    with self.lock:
                        self.half.append("status %d, %d bytes" % (resp.status, len(data)))
                    return
                with self.lock:
                    self.whole += 1
                if resp.will_close:
                    conn.close()
                    conn = None
            except http.client.IncompleteRead as e:
                with self.lock:
                    self.half.append("cut after %d bytes" % len(e.partial))
                return
            except (ConnectionError, http.client.RemoteDisconnected, OSError):
                # Closed before any of an answer: the request was not taken.
                return

    def join(self):
        for t in self.threads:
            t.join(timeout=20)


class Shutdown(unittest.TestCase):
    def test_signal_during_load(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal=sig.name), Host(args=["--threads", "4"]) as host:
                load = Load(host.port)
                deadline = time.monotonic() + 10
                while load.whole < 30 and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertGreaterEqual(load.whole, 30, "the load did not get going")
                started = time.monotonic()
                host.proc.send_signal(sig)
                code = host.wait_exit(timeout=10)
                took = time.monotonic() - started
                load.join()
                self.assertEqual(code, 0, host.output())
                self.assertLess(took, STOP_WITHIN, "stopping took %.2fs" % took)
                self.assertEqual(load.half, [])
                # Every request the plug-in saw, also those in flight at the signal, was
                # answered whole.
                self.assertEqual(load.whole, len(host.records("ProcessRequest")))
                fin = host.records("Finalize")
                self.assertEqual(len(fin), 1)
                self.assertEqual(fin[0]["outstanding"], 0)
                names = [r["fn"] for r in host.records()]
                self.assertEqual(names[-1], "Finalize")
                self.assertIn("received %s; finishing open requests" % sig.name, host.output())

    def test_signal_while_the_plugin_initializes(self):
        # The stop signals are caught from the moment the listeners are bound: one that
        # comes while the plug-in loads stops the host in order once it serves, the plug-in
        # finalized, instead of ending it in the middle.
        gate = os.path.join(tempfile.mkdtemp(prefix="ovkhost-gate-"), "gate")
        try:
            with Host(env={"FAKEPLUG_INIT_WAIT": gate}, expect_start=False) as host:
                self.assertTrue(host.wait_record("Initialize"), host.output())
                host.proc.send_signal(signal.SIGTERM)
                open(gate, "w").close()
                self.assertEqual(host.wait_exit(timeout=10), 0, host.output())
                self.assertTrue(host.wait_line("listening on http://"), host.output())
                self.assertIn("received SIGTERM; finishing open requests", host.output())
                self.assertIn("ovkhost: stopped", host.stdout_lines)
                self.assertEqual(len(host.records("Finalize")), 1)
        finally:
            shutil.rmtree(os.path.dirname(gate), ignore_errors=True)

    def test_request_in_flight_is_finished(self):
        with Host() as host:
            result = {}

            def slow():
                conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
                conn.request("GET", "/security/ovk/slow?ms=400&size=1000")
                resp = conn.getresponse()
                result["status"] = resp.status
                result["body"] = resp.read()
                result["close"] = resp.getheader("Connection")

            t = threading.Thread(target=slow)
            t.start()
            host.wait_record("ProcessRequest")
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.wait_exit(timeout=10), 0)
            t.join(timeout=10)
            self.assertEqual((result.get("status"), len(result.get("body", b"")), result.get("close")),
                             (200, 1000, "close"))

    def test_wamp_clients_are_told(self):
        # One client answers GOODBYE and is closed at once; one does not and is closed
        # when its time to answer is over; one had not sent HELLO yet and is closed at once.
        with Host() as host:
            answering, silent = RawWebSocket(host.port), RawWebSocket(host.port)
            hello(answering)
            hello(silent)
            unjoined = RawWebSocket(host.port)
            self.assertEqual(unjoined.status, 101)
            started = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(answering.recv_json(), [6, {}, "wamp.close.system_shutdown"])
            answering.send('[6,{},"wamp.close.goodbye_and_out"]')
            self.assertEqual(answering.expect_close(), 1001)  # nothing before the close
            self.assertLess(time.monotonic() - started, GOODBYE_WAIT * 0.8)
            self.assertEqual(unjoined.expect_close(), 1001)
            self.assertEqual(silent.recv_json(), [6, {}, "wamp.close.system_shutdown"])
            self.assertEqual(silent.expect_close(), 1001)
            waited = time.monotonic() - started
            self.assertGreaterEqual(waited, GOODBYE_WAIT * 0.9)
            self.assertLess(waited, GOODBYE_WAIT + 1)
            for ws in (answering, silent, unjoined):
                ws.close(1001)
                ws.shut()
            self.assertEqual(host.wait_exit(timeout=10), 0)
            names = [r["fn"] for r in host.records()]
            self.assertEqual(names.count("WampConnectionInitialize"), 1)
            self.assertEqual(names[-2:], ["WampConnectionFinalize", "Finalize"])

    def test_stuck_client_does_not_hold_the_stop(self):
        # A WebSocket peer that never answers the close: the grace period ends it.
        with Host() as host:
            ws = RawWebSocket(host.port)
            hello(ws)
            started = time.monotonic()
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.wait_exit(timeout=15), 0)
            self.assertLess(time.monotonic() - started, 6)
            self.assertIn("did not finish in time", host.output())
            ws.shut()


if __name__ == "__main__":
    hostlib.main()
