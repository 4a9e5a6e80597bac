"""The WAMP side of the soak: one WAMP client after another (the plug-in serves one page
at a time) joins the host, subscribes, calls "demo/simple", taps simulated cards and
counts the NFC events that come back, unsubscribes, taps once more to see that nothing
comes now, and leaves. Runs until its deadline and prints one JSON line of figures.

    soak_wamp_client.py BASE_URL SECONDS

Needs Debian's python3-autobahn. Every failure is counted, never fatal, so the figures
tell what went wrong and how often."""

import asyncio
import base64
import json
import sys
import time
import urllib.request

from autobahn.asyncio.wamp import ApplicationRunner, ApplicationSession

NFC_APP = "a7c20f94b31e4d58816f2e09cd47b3a2"
CARD_TAP_TYPE = 0x7F01      # the data type the simulated engine takes as a card held to the reader
EVENTS_PER_TAP = 3          # card detected, operation in progress, card processed
TAPS_PER_SESSION = 2
EVENT_TIMEOUT = 10          # seconds for the events of one tap (the engine pauses between them)
QUIET_WAIT = 2.0            # seconds of listening for events that must not come
SESSION_TIMEOUT = 60
MAX_ID = 2 ** 53

figures = {"sessions": 0, "subscribed": 0, "unsubscribed": 0, "calls": 0, "taps": 0,
           "events_expected": 0, "events_received": 0, "events_unexpected": 0, "errors": 0,
           "error_samples": []}


def error(text):
    figures["errors"] += 1
    if len(figures["error_samples"]) < 10:
        figures["error_samples"].append(text)


def data_request(base, api, params):
    body = json.dumps(params, separators=(",", ":")).encode()
    req = urllib.request.Request("%s/security/ovk/tpxdata?API=%d" % (base, api), data=body,
                                 method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, json.loads(r.read())


def tap(base):
    status, answer = data_request(base, 5, {
        "appname": NFC_APP, "sessionhandle": "0", "datatype": str(CARD_TAP_TYPE),
        "b64data": base64.b64encode(b"\x04\x01\x02\x03\x04\x05\x06").decode()})
    figures["taps"] += 1
    if status != 200 or answer.get("pluginRetCode") != "0" or answer.get("fnRetCode") != "0":
        error("tap answered %s %s" % (status, answer))
        return False
    return True


class Session(ApplicationSession):
    """One client's visit."""

    base = ""
    done = None

    async def onJoin(self, details):
        loop = asyncio.get_event_loop()
        listening = True
        events = []
        arrived = asyncio.Event()

        def on_event(event_text, data_text):
            if not listening:
                figures["events_unexpected"] += 1
                return
            events.append((event_text, data_text))
            arrived.set()

        try:
            sub = await self.subscribe(on_event, "com.ovk.nfc")
            if not 1 <= sub.id <= MAX_ID:
                error("subscription id %s" % sub.id)
            figures["subscribed"] += 1
            answer = await self.call("demo/simple", "soak")
            if answer != "Hey THere":
                error("demo/simple answered %r" % (answer,))
            figures["calls"] += 1
            for _ in range(TAPS_PER_SESSION):
                events.clear()
                if not await loop.run_in_executor(None, tap, self.base):
                    continue
                figures["events_expected"] += EVENTS_PER_TAP
                deadline = loop.time() + EVENT_TIMEOUT
                while len(events) < EVENTS_PER_TAP and loop.time() < deadline:
                    arrived.clear()
                    try:
                        await asyncio.wait_for(arrived.wait(), deadline - loop.time())
                    except asyncio.TimeoutError:
                        break
                figures["events_received"] += len(events)
                codes = [e[0] for e in events]
                if codes != ["nfcevent:1", "nfcevent:4", "nfcevent:2"]:
                    error("tap gave events %s" % codes)
            await sub.unsubscribe()
            figures["unsubscribed"] += 1
            listening = False
            # Unsubscribed: a tap now must bring nothing to this client.
            if await loop.run_in_executor(None, tap, self.base):
                await asyncio.sleep(QUIET_WAIT)
        except Exception as e:  # counted, and the next client tries again
            error("%s: %s" % (type(e).__name__, e))
        self.leave()

    def onDisconnect(self):
        if self.done and not self.done.done():
            self.done.set_result(True)


async def visit(url, base):
    loop = asyncio.get_event_loop()
    Session.base = base
    Session.done = loop.create_future()
    runner = ApplicationRunner(url, "realm1")
    try:
        transport, _ = await runner.run(Session, start_loop=False)
    except Exception as e:
        error("connect: %s: %s" % (type(e).__name__, e))
        await asyncio.sleep(1)
        return
    try:
        await asyncio.wait_for(Session.done, SESSION_TIMEOUT)
    except asyncio.TimeoutError:
        error("a session did not end within %ss" % SESSION_TIMEOUT)
        transport.close()


async def main(base, seconds):
    url = base.replace("http://", "ws://") + "/wamp"
    status, answer = await asyncio.get_event_loop().run_in_executor(
        None, data_request, base, 21, {"appname": NFC_APP})
    if status != 200 or answer.get("pluginRetCode") != "0":
        error("enabling NFC events answered %s %s" % (status, answer))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        figures["sessions"] += 1
        await visit(url, base)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: soak_wamp_client.py BASE_URL SECONDS")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(main(sys.argv[1], float(sys.argv[2])))
    print(json.dumps(figures), flush=True)
