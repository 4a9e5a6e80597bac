"""The WAMP side of the soak: rounds of several WAMP sessions at once. In each round
SESSIONS sessions without Origin (the origin that enables NFC events here) and one of the
host's own origin join, subscribe and call "demo/simple" with and without arguments;
then simulated cards are tapped and every session without Origin must receive every
event of every tap, the one of the other origin none. The sessions unsubscribe, one more
tap must bring nothing to anyone, and they leave: all but one with GOODBYE, one by
dropping its connection. Runs until its deadline and prints one JSON line of figures.

    soak_wamp_client.py BASE_URL SECONDS [SESSIONS]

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
TAP_EVENTS = ["nfcevent:1", "nfcevent:4", "nfcevent:2"]  # detected, in progress, processed
TAPS_PER_ROUND = 2
EVENT_TIMEOUT = 10          # seconds for the events of one tap (the engine pauses between them)
QUIET_WAIT = 2.0            # seconds of listening for events that must not come
STEP_TIMEOUT = 30           # seconds for all sessions of a round to reach the next step
MAX_ID = 2 ** 53

figures = {"rounds": 0, "sessions": 0, "sessions_at_once": 0, "subscribed": 0,
           "unsubscribed": 0, "calls": 0, "taps": 0, "events_expected": 0,
           "events_received": 0, "events_unexpected": 0, "errors": 0, "error_samples": []}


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


class Round:
    """What the sessions of one round and the tapping share."""

    def __init__(self, count):
        self.count = count
        self.ready = asyncio.Semaphore(0)
        self.unsubscribed = asyncio.Semaphore(0)
        self.left = asyncio.Semaphore(0)
        self.tapped = asyncio.Event()
        self.quiet_over = asyncio.Event()
        self.sessions = []

    async def all(self, semaphore, what):
        try:
            for _ in range(self.count):
                await asyncio.wait_for(semaphore.acquire(), STEP_TIMEOUT)
            return True
        except asyncio.TimeoutError:
            error("not every session of a round %s in time" % what)
            return False


class Visitor(ApplicationSession):
    """One page's session in a round."""

    async def onJoin(self, details):
        r = self.config.extra["round"]
        self.foreign = self.config.extra["foreign"]
        self.drop = self.config.extra["drop"]
        self.listening = True
        self.events = []
        self.arrived = asyncio.Event()
        r.sessions.append(self)
        counted = False
        try:
            sub = await self.subscribe(self.on_event, "com.ovk.nfc")
            if not 1 <= sub.id <= MAX_ID:
                error("subscription id %s" % sub.id)
            figures["subscribed"] += 1
            for args in (("soak",), ()):
                answer = await self.call("demo/simple", *args)
                if answer != "Hey THere":
                    error("demo/simple%r answered %r" % (args, answer))
                figures["calls"] += 1
            r.ready.release()
            counted = True
            await r.tapped.wait()
            await sub.unsubscribe()
            figures["unsubscribed"] += 1
            self.listening = False
            r.unsubscribed.release()
            await r.quiet_over.wait()
        except Exception as e:  # counted, and the next round tries again
            error("%s: %s" % (type(e).__name__, e))
            if not counted:
                r.ready.release()
            r.unsubscribed.release()
        if self.drop:
            self.disconnect()  # gone without GOODBYE: the host must let go of it too
        else:
            self.leave()

    def on_event(self, event_text, data_text):
        if self.foreign or not self.listening:
            figures["events_unexpected"] += 1
            return
        self.events.append(event_text)
        self.arrived.set()

    def onDisconnect(self):
        self.config.extra["round"].left.release()


async def wait_events(session, loop):
    deadline = loop.time() + EVENT_TIMEOUT
    while len(session.events) < len(TAP_EVENTS) and loop.time() < deadline:
        session.arrived.clear()
        try:
            await asyncio.wait_for(session.arrived.wait(), deadline - loop.time())
        except asyncio.TimeoutError:
            break


async def one_round(url, base, count):
    loop = asyncio.get_event_loop()
    r = Round(count + 1)
    transports = []
    for i in range(count + 1):
        foreign = i == count
        headers = {"Origin": base} if foreign else None
        runner = ApplicationRunner(url, "realm1", headers=headers,
                                   extra={"round": r, "foreign": foreign, "drop": i == 0})
        try:
            transport, _ = await runner.run(Visitor, start_loop=False)
            transports.append(transport)
            figures["sessions"] += 1
        except Exception as e:
            error("connect: %s: %s" % (type(e).__name__, e))
            r.count -= 1
    figures["sessions_at_once"] = max(figures["sessions_at_once"], len(transports))
    try:
        if await r.all(r.ready, "subscribed"):
            receivers = [s for s in r.sessions if not s.foreign]
            for _ in range(TAPS_PER_ROUND):
                for s in receivers:
                    s.events.clear()
                if not await loop.run_in_executor(None, tap, base):
                    continue
                figures["events_expected"] += len(TAP_EVENTS) * len(receivers)
                await asyncio.gather(*(wait_events(s, loop) for s in receivers))
                for s in receivers:
                    figures["events_received"] += len(s.events)
                    if s.events != TAP_EVENTS:
                        error("a tap gave a session the events %s" % s.events)
        r.tapped.set()
        if await r.all(r.unsubscribed, "unsubscribed"):
            # Nobody is subscribed: a tap now must bring nothing to anyone.
            if await loop.run_in_executor(None, tap, base):
                await asyncio.sleep(QUIET_WAIT)
        r.quiet_over.set()
        await r.all(r.left, "left")
    finally:
        r.tapped.set()
        r.quiet_over.set()
        for transport in transports:
            transport.close()
    figures["rounds"] += 1


async def main(base, seconds, count):
    url = base.replace("http://", "ws://") + "/wamp"
    status, answer = await asyncio.get_event_loop().run_in_executor(
        None, data_request, base, 21, {"appname": NFC_APP})
    if status != 200 or answer.get("pluginRetCode") != "0":
        error("enabling NFC events answered %s %s" % (status, answer))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        await one_round(url, base, count)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: soak_wamp_client.py BASE_URL SECONDS [SESSIONS]")
    count = int(sys.argv[3]) if len(sys.argv) == 4 else 3
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(main(sys.argv[1], float(sys.argv[2]), count))
    print(json.dumps(figures), flush=True)
