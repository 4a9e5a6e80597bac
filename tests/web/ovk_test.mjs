// Unit tests of the page's client module (web/ovk.js) against answers recorded from the
// real host (fixtures/, written by record_fixtures.mjs): the 11-then-retry exchange, the
// error each failure maps to, and the card events of a WAMP session.
import { test, describe, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:http";
import { connect, parseNfcEvent, tokenNameProblem, seedProblem, seedBytes, OvkClient, OvkError, PERMISSION_RESET_STEPS, NFC_APPLET,
  OTP_APPLET, SIMULATED_CARD_TAP, DEFAULT_TIMEOUT_MS } from "../../web/ovk.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (name) => JSON.parse(readFileSync(path.join(here, "fixtures", `${name}.json`), "utf8"));
const exchange = (name, title) => {
  const found = fixture(name).find((e) => e.name === title);
  if (!found) throw new Error(`no recorded answer "${title}" in ${name}.json`);
  return found;
};
const SEED = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const BASE = "http://127.0.0.1:8080";

// A fetch that answers the recorded exchanges in order and checks that each request is the
// one that was recorded (its operation and, unless `loose`, its body).
// A request that does not match is kept in `problems` as well: the client takes any failing
// fetch for a host that is not there, which would hide it.
const replays = [];
function replay(entries, { loose = false } = {}) {
  const sent = [];
  const problems = [];
  const fetch = async (url, init = {}) => {
    const entry = entries[sent.length];
    const target = new URL(url);
    const api = target.pathname === "/security/ovk/health" ? null : Number(target.searchParams.get("API"));
    const body = init.body === undefined ? null : JSON.parse(init.body);
    sent.push({ url: String(url), api, method: init.method || "GET", body, headers: init.headers || {} });
    try {
      assert.ok(entry, `request ${sent.length} (API ${api}) was not expected`);
      assert.equal(api, entry.request.api, `request ${sent.length} should be "${entry.name}"`);
      if (!loose && entry.request.body) assert.deepEqual(body, entry.request.body, `body of "${entry.name}"`);
    } catch (e) {
      problems.push(e);
      throw e;
    }
    const headers = {};
    if (entry.response.contentType) headers["content-type"] = entry.response.contentType;
    return new Response(entry.response.body, { status: entry.response.status, headers });
  };
  const r = { fetch, sent, problems };
  replays.push(r);
  return r;
}

beforeEach(() => {
  replays.length = 0;
});
afterEach(() => {
  for (const r of replays) if (r.problems.length) throw r.problems[0];
});

const client = (entries, options) => {
  const r = replay(entries, options);
  return { r, ovk: new OvkClient(BASE, { fetch: r.fetch }) };
};

async function rejects(promise, expected) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof OvkError, `not an OvkError: ${e}`);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(e[key], value, `${key} of ${e.message}`);
    return true;
  });
}

describe("the 11-then-retry exchange", () => {
  test("provisioning sends the recorded requests, asking again with the room the engine named", async () => {
    const recorded = fixture("provisioning");
    const { r, ovk } = client(recorded.slice(0, 8));
    const steps = [];
    const result = await ovk.provision({ seed: SEED, name: "t", onStep: (s) => steps.push(s) });
    assert.equal(r.sent.length, 8);
    assert.ok(r.sent.every((s) => s.method === "POST" && s.headers["Content-Type"] === "text/plain"));
    assert.equal(result.sessionHandle, JSON.parse(recorded[0].response.body).sessionHandle);
    assert.equal(result.token.length, 55);
    const retries = steps.filter((s) => s.phase === "retry").map((s) => [s.step, s.needs]);
    assert.deepEqual(retries, [
      ["hello", { requiredDataLen: 143 }],
      ["ready", { requiredDataLen: 45 }],
      ["end", { requiredEncTokenLen: 55 }],
    ]);
    assert.deepEqual(steps.filter((s) => s.phase === "done").map((s) => s.step), ["start", "hello", "seed", "ready", "end"]);
    assert.equal(steps.find((s) => s.step === "ready" && s.phase === "done").message, "ready");
  });

  test("a one-time password asks for both rooms at once", async () => {
    const recorded = fixture("provisioning").filter((e) => e.name.startsWith("API 15"));
    const { r, ovk } = client(recorded);
    const answer = await ovk.otp({ name: "t" });
    assert.equal(answer.code, "761749");
    assert.equal(answer.renewedToken.length, 55);
    assert.ok(answer.validFor >= 1 && answer.validFor <= 30);
    assert.deepEqual(r.sent.map((s) => [s.body.expotplen, s.body.expenctokenlen]), [["0", "0"], ["6", "55"]]);
  });

  test("capabilities: the record after one retry", async () => {
    const { r, ovk } = client(fixture("operations").filter((e) => e.name.startsWith("API 10")));
    const notes = [];
    const { data } = await ovk.capabilities({ onRetry: (n) => notes.push(n) });
    assert.equal(data.length, 16);
    assert.deepEqual(notes, [{ api: 10, needs: { requiredDataLen: 16 } }]);
    assert.equal(r.sent.length, 2);
  });

  const noRoom = exchange("operations", "API 10 capabilities, no room");
  const withAnswer = (entry, change) => {
    const body = JSON.parse(entry.response.body);
    change(body);
    return { ...entry, response: { ...entry.response, body: JSON.stringify(body) } };
  };
  for (const [what, entries, expected, requests] of [
    ["a second 11 is not asked again", [noRoom, withAnswer(noRoom, (b) => { b.requiredDataLen = "16"; })],
      { code: "engine-error", fnRetCode: "11", api: 10 }, 2],
    ["an 11 without the size needed", [withAnswer(noRoom, (b) => { delete b.requiredDataLen; })],
      { code: "engine-error", fnRetCode: "11" }, 1],
    ["an 11 asking for more than 16 bits can offer", [withAnswer(noRoom, (b) => { b.requiredDataLen = "65536"; })],
      { code: "engine-error", fnRetCode: "11" }, 1],
    ["an 11 whose size is not a number", [withAnswer(noRoom, (b) => { b.requiredDataLen = "4.29497e+09"; })],
      { code: "engine-error", fnRetCode: "11" }, 1],
    ["a plug-in refusal is not retried",
      [{ ...noRoom, response: exchange("errors", "API 15 for a token that is not filed").response }],
      { code: "plugin-error", pluginRetCode: "13", fnRetCode: "10" }, 1],
  ]) {
    test(what, async () => {
      const { r, ovk } = client(entries, { loose: true });
      await rejects(ovk.capabilities(), expected);
      assert.equal(r.sent.length, requests);
    });
  }

  test("receiving data asks again with the room the engine named", async () => {
    const recorded = fixture("operations").filter((e) => e.name.startsWith("API 6"));
    const { r, ovk } = client(recorded);
    const { data } = await ovk.receiveData({ appname: OTP_APPLET, dataType: 1 });
    assert.deepEqual(data, new Uint8Array(Buffer.from(JSON.parse(recorded[1].response.body).b64Data, "base64")));
    assert.equal(r.sent.length, 2);
  });

  for (const [what, fixtureName, title, call] of [
    ["uninstall", "operations", "API 13 uninstall the OTP applet", (c) => c.uninstall(OTP_APPLET)],
    ["disabling card events", "events", "API 22 disable NFC events, without Origin", (c) => c.disableNfc()],
  ]) {
    test(`${what} sends the recorded request`, async () => {
      const { r, ovk } = client([exchange(fixtureName, title)]);
      assert.equal(await call(ovk), undefined);
      assert.equal(r.sent.length, 1);
    });
  }

  test("a failing step of provisioning is reported as failed, with the plug-in's codes", async () => {
    const recorded = fixture("provisioning");
    const gone = exchange("provisioning", "API 3 end again: the session is gone");
    const { ovk } = client([...recorded.slice(0, 6), gone], { loose: true });
    const steps = [];
    await rejects(ovk.provision({ seed: SEED, name: "t", onStep: (s) => steps.push(s) }),
      { code: "plugin-error", api: 3, pluginRetCode: "12", fnRetCode: "13" });
    assert.deepEqual(steps.at(-1), { step: "end", phase: "fail" });
  });
});

describe("an operation the engine was not loaded for", () => {
  // What the host answers after a restart until a health probe loads the engine.
  const notLoaded = exchange("errors", "API 11 before the engine is loaded");
  const health = exchange("errors", "health");
  const noEngine = exchange("errors", "health, no engine in FILELOCALE");
  const version = exchange("operations", "API 11 version");
  for (const [what, entries, expected] of [
    ["goes again once a health probe has loaded the engine", [notLoaded, health, version], null],
    ["is engine-missing when the probe cannot load it", [notLoaded, noEngine], { code: "engine-missing", api: 11 }],
    ["goes again only once", [notLoaded, health, notLoaded],
      { code: "plugin-error", api: 11, pluginRetCode: "10", fnRetCode: "10" }],
  ]) {
    test(what, async () => {
      const { r, ovk } = client(entries);
      if (expected) await rejects(ovk.version(), expected);
      else assert.equal((await ovk.version()).generation, 2);
      assert.equal(r.sent.length, entries.length);
      assert.deepEqual(r.sent.map((s) => s.method), ["POST", "GET", "POST"].slice(0, entries.length));
    });
  }

  test("the 11-then-retry exchange goes on with the request sent again", async () => {
    const caps = fixture("operations").filter((e) => e.name.startsWith("API 10"));
    const capsNotLoaded = { ...caps[0], response: notLoaded.response };
    const { r, ovk } = client([capsNotLoaded, health, ...caps]);
    assert.equal((await ovk.capabilities()).data.length, 16);
    assert.deepEqual(r.sent.map((s) => s.api), [10, null, 10, 10]);
  });
});

describe("what each failure maps to", () => {
  const health = exchange("errors", "health");
  for (const [what, entries, expected] of [
    ["the engine cannot be loaded", [exchange("errors", "health, no engine in FILELOCALE")], { code: "engine-missing" }],
    ["the host refuses the page's origin",
      [exchange("errors", "health from a page not on the allow-list")],
      { code: "origin-refused", status: 403, origin: "https://other.example" }],
    ["a 403 that is not the origin check", [{ ...health, response: { status: 403, body: "this host does not serve the name x\n" } }],
      { code: "host-error", status: 403 }],
    ["a health answer that is not the plug-in's", [{ ...health, response: { status: 200, body: "<html>" } }],
      { code: "host-error", status: 200 }],
  ]) {
    test(`connect: ${what}`, async () => {
      await rejects(connect({ fetch: replay(entries).fetch, permissions: null }), expected);
    });
  }

  test("connect resolves with a client once the engine is loaded", async () => {
    const r = replay([health]);
    const ovk = await connect({ base: "http://127.0.0.1:8080/", fetch: r.fetch, permissions: null });
    assert.equal(ovk.base, BASE);
    assert.equal(r.sent[0].url, `${BASE}/security/ovk/health`);
    assert.equal(r.sent[0].method, "GET");
  });

  // Nothing answers: the browser's permission tells a block from a host that is not there.
  const nothing = async () => { throw new TypeError("Failed to fetch"); };
  const permissions = (states) => ({
    query: async ({ name }) => {
      if (!(name in states)) throw new TypeError(`unknown permission ${name}`);
      return { state: states[name] };
    },
  });
  for (const [what, perms, expected] of [
    ["denied", permissions({ "loopback-network": "denied" }), { code: "permission-denied", steps: PERMISSION_RESET_STEPS }],
    ["denied, under the older name only", permissions({ "local-network-access": "denied" }), { code: "permission-denied" }],
    ["not asked yet", permissions({ "loopback-network": "prompt" }), { code: "permission-prompt", steps: [] }],
    ["granted", permissions({ "loopback-network": "granted" }), { code: "not-running" }],
    ["a browser without the permission", permissions({}), { code: "not-running" }],
    ["no permissions at all", null, { code: "not-running" }],
  ]) {
    test(`connect, nothing answers, permission ${what}`, async () => {
      await rejects(connect({ fetch: nothing, permissions: perms }), expected);
    });
  }

  test("every code has a message for the person at the page", async () => {
    await rejects(connect({ fetch: nothing, permissions: null }), { userMessage:
      "The security service is not running on this computer. Start it (or install it) and try again." });
  });

  for (const [what, title, call, expected] of [
    ["token not filed", "API 15 for a token that is not filed", (c) => c.otp({ name: "no-such-token" }),
      { code: "plugin-error", api: 15, pluginRetCode: "13", fnRetCode: "10" }],
    ["card tap before enabling", "API 5 card tap before NFC events were enabled",
      (c) => c.sendData({ appname: NFC_APPLET, dataType: SIMULATED_CARD_TAP }),
      { code: "engine-error", api: 5, pluginRetCode: "0", fnRetCode: "9" }],
    // The userMessage names no site: the host does not say which holds the reader.
    ...[[21, (c) => c.enableNfc()], [22, (c) => c.disableNfc()]].map(([api, call]) => [
      `the card events held by another site's page (API ${api})`,
      `API ${api} while a page of another site holds the card events`, call,
      { code: "reader-busy", api, status: 409, pluginRetCode: undefined,
        userMessage: "The card reader is in use by another page open in your browser. " +
          "Finish there or close that page, then try again." }]),
  ]) {
    test(`operation: ${what}`, async () => {
      const { ovk } = client([exchange("errors", title)]);
      await rejects(call(ovk), expected);
    });
  }

  test("request hands back the plug-in's answer whatever its codes", async () => {
    const { ovk } = client([exchange("errors", "API 14, an operation that does not exist")]);
    assert.deepEqual(await ovk.request(14, {}), { pluginRetCode: "23", success: "true" });
  });

  test("a 400 of the plug-in is a host error carrying its message", async () => {
    const entry = { name: "x", request: { api: 11 }, response: { status: 400, body: '{"msg":"Invalid Request","success":"false"}' } };
    const { ovk } = client([entry]);
    await rejects(ovk.version(), { code: "host-error", status: 400, message: "the host answered 400: Invalid Request" });
  });

  for (const value of ['a"b', "a,b", "a}b", "a\\b", "a\nb"]) {
    test(`a value the plug-in's body reader cannot carry: ${JSON.stringify(value)}`, async () => {
      const { r, ovk } = client([]);
      await rejects(ovk.install(value), { code: "invalid-argument" });
      await rejects(ovk.provision({ seed: SEED, name: value }), { code: "invalid-argument" });
      assert.equal(r.sent.length, 0);
    });
  }

  // JSON.stringify writes these as \u escapes, whose backslash the plug-in's reader keeps.
  const uninstalled = exchange("operations", "API 13 uninstall the OTP applet");
  for (const [what, value, refused] of [
    ["a lone high surrogate", "\ud800", true],
    ["a lone low surrogate", "a\udc00b", true],
    ["a pair the wrong way round", "\udc00\ud800", true],
    ["a whole pair", "\u{1F511}", false],
  ]) {
    for (const builtIn of [true, false]) {
      test(`${what}${builtIn ? "" : ", where strings cannot tell whether they are well formed"}`, async (t) => {
        if (!builtIn) {
          const own = Object.getOwnPropertyDescriptor(String.prototype, "isWellFormed");
          delete String.prototype.isWellFormed;
          if (own) t.after(() => Object.defineProperty(String.prototype, "isWellFormed", own));
        }
        const { r, ovk } = client(refused ? [] : [uninstalled], { loose: true });
        const done = ovk.uninstall(value);
        if (refused) await rejects(done, { code: "invalid-argument", api: 13 });
        else await done;
        assert.equal(r.sent.length, refused ? 0 : 1);
      });
    }
  }

  // The token store's rule: one path component.
  const notFiled = exchange("errors", "API 15 for a token that is not filed");
  for (const [name, refused] of [
    ["", true], [".", true], ["..", true], ["a/b", true], ["../x", true], ["a\\b", true], ["c:d", true],
    ["a,b", true], [undefined, true],
    [".hidden", false], ["...", false], ["a..b", false], ["with blank", false],
  ]) {
    const fate = refused ? "refused before anything is sent" : "sent";
    test(`the token name ${JSON.stringify(name)} is ${fate}`, async () => {
      assert.equal(tokenNameProblem(name) !== null, refused);
      const { r, ovk } = client(refused ? [] : [notFiled], { loose: true });
      const expected = refused ? { code: "invalid-argument", api: 15 } : { code: "plugin-error", pluginRetCode: "13" };
      await rejects(ovk.otp({ name }), expected);
      if (refused) await rejects(ovk.provision({ seed: SEED, name }), { code: "invalid-argument", api: 3 });
      assert.equal(r.sent.length, refused ? 0 : 1);
    });
  }

  // The simulated engine's seed rule (sim/base32.cpp, 10 to 64 bytes), checked on the page.
  for (const [seed, bytes, problem] of [
    ["JBSWY3DPEHPK3PXP", 10, null],
    ["jbsw y3dp-ehpk\t3pxp", 10, null],
    [SEED, 20, null],
    ["GEZDGNBVGY3TQOJQ======", 10, null],
    ["A".repeat(103), 64, null],
    ["A".repeat(104), 65, /too long/],
    ["JBSWY3DPEHPK3PX", 9, /too short/],
    ["JBSWY3DPEHPK3PX1", -1, /not base32/],
    ["JBSW=Y3DPEHPK3PXP", -1, /not base32/],
    ["JBSWY3DP\nEHPK3PXP", -1, /not base32/],
    ["A", -1, /not base32/],
    ["", 0, /needed/],
    [undefined, -1, /needed/],
  ]) {
    test(`the seed ${JSON.stringify(seed)?.slice(0, 24)}: ${problem ?? "taken"}`, () => {
      assert.equal(seedBytes(seed), bytes);
      if (problem === null) assert.equal(seedProblem(seed), null);
      else assert.match(seedProblem(seed), problem);
    });
  }

  const version = exchange("operations", "API 11 version");
  for (const [written, expected] of [
    [undefined, { version: 770, generation: 2, text: "770" }],
    ["16778240", { version: 16778240, generation: 0, text: "16778240" }],
    // Six significant digits from one million up: the low byte is gone.
    ["1.67782e+07", { version: 16778200, generation: null, text: "1.67782e+07" }],
    ["-1", { version: -1, generation: null, text: "-1" }],
  ]) {
    test(`version ${written ?? "as recorded"}`, async () => {
      const body = JSON.parse(version.response.body);
      if (written !== undefined) body.version = written;
      const { ovk } = client([{ ...version, response: { ...version.response, body: JSON.stringify(body) } }]);
      assert.deepEqual(await ovk.version(), expected);
    });
  }
});

describe("answers that do not come, or not whole", () => {
  // A server on a loopback port that answers each request as `answer` says; the sockets it
  // holds open are ended when the test ends.
  async function server(t, answer) {
    const s = createServer(answer);
    const sockets = new Set();
    s.on("connection", (socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
    await new Promise((resolve) => s.listen(0, "127.0.0.1", resolve));
    t.after(() => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => s.close(resolve));
    });
    return `http://127.0.0.1:${s.address().port}`;
  }
  const HEALTH = '{"alive":"true","success":"true"}';

  // The rows that must not time out get a clock a loaded machine cannot run past.
  for (const [what, answer, expected, timeout] of [
    // The host began to answer, so the request reached it: not-running would say it did not.
    ["an answer that breaks off is a host error", (request, response) => {
      response.writeHead(200, { "Content-Type": "text/json", "Content-Length": "100" });
      response.write(HEALTH.slice(0, 10), () => response.socket.destroy());
    }, { code: "host-error", status: 200 }, 10000],
    ["a port that accepts and never answers times out", () => {}, { code: "timeout" }, 200],
    ["an answer that stops half way times out", (request, response) => {
      response.writeHead(200, { "Content-Type": "text/json", "Content-Length": "100" });
      response.write(HEALTH.slice(0, 10));
    }, { code: "timeout" }, 200],
  ]) {
    test(what, async (t) => {
      const base = await server(t, answer);
      await rejects(connect({ base, permissions: null, timeout }), expected);
    });
  }

  test("a timeout is told with its own message for the person at the page", async (t) => {
    const base = await server(t, () => {});
    const ovk = new OvkClient(base, { fetch }, { timeout: 100 });
    await rejects(ovk.version(), { code: "timeout", api: 11, message: "the host did not answer within 0.1 s",
      userMessage: "The security service on this computer did not answer in time. Try again; " +
        "if this keeps happening, restart the service." });
  });

  for (const timeout of [0, -1, Number.NaN, "5000", 2 ** 31]) {
    test(`the timeout ${String(timeout)} is refused`, () => {
      assert.throws(() => new OvkClient(BASE, { fetch }, { timeout }),
        (e) => e instanceof OvkError && e.code === "invalid-argument");
    });
  }

  // The browser holds a request while it asks its user for the loopback permission; the
  // clock starts once the user has answered.
  const hanging = async (url, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  });
  class Prompt extends EventTarget {
    state = "prompt";
    answer(state) {
      this.state = state;
      this.dispatchEvent(new Event("change"));
    }
  }
  const settle = () => new Promise(setImmediate);
  async function pending(t, promise) {
    let outcome;
    promise.then(() => { outcome = "resolved"; }, (e) => { outcome = e; });
    await settle();
    return () => outcome;
  }

  test("the timeout does not run while the permission prompt is shown, and runs from its answer", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const prompt = new Prompt();
    const ovk = new OvkClient(BASE, { fetch: hanging, permissions: { query: async () => prompt } });
    const outcome = await pending(t, ovk.health());
    t.mock.timers.tick(DEFAULT_TIMEOUT_MS * 4);
    await settle();
    assert.equal(outcome(), undefined, "timed out while the user reads the prompt");
    prompt.answer("granted");
    t.mock.timers.tick(DEFAULT_TIMEOUT_MS - 1);
    await settle();
    assert.equal(outcome(), undefined);
    t.mock.timers.tick(1);
    await settle();
    assert.ok(outcome() instanceof OvkError && outcome().code === "timeout", String(outcome()));
  });

  test("a permission that stays to be asked (no prompt shown) stops holding the clock after two minutes", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const ovk = new OvkClient(BASE, { fetch: hanging, permissions: { query: async () => new Prompt() } });
    const outcome = await pending(t, ovk.health());
    t.mock.timers.tick(120_000);
    t.mock.timers.tick(DEFAULT_TIMEOUT_MS);
    await settle();
    assert.equal(outcome()?.code, "timeout");
  });

  test("once the host has answered, the clock starts at once", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    let calls = 0;
    const fetchOnce = async (url, init) => (calls++ === 0 ? new Response(HEALTH) : hanging(url, init));
    const ovk = new OvkClient(BASE, { fetch: fetchOnce, permissions: { query: async () => new Prompt() } });
    await ovk.health();
    const outcome = await pending(t, ovk.health());
    t.mock.timers.tick(DEFAULT_TIMEOUT_MS);
    await settle();
    assert.equal(outcome()?.code, "timeout");
  });
});

describe("card events", () => {
  const frames = fixture("wamp");
  const hostFrames = frames.filter((f) => f.from === "host").map((f) => f.text);
  const recordedEvents = hostFrames.map((t) => JSON.parse(t)).filter((m) => m[0] === 36);

  test("the recorded tap: detected with the card's UID, in progress 1 of 2, processed", () => {
    const [detected, progress, processed] = recordedEvents.map((m) => parseNfcEvent(m[4]));
    assert.equal(detected.code, 1);
    assert.equal(detected.name, "card detected");
    assert.equal(detected.sequence, 0);
    assert.equal(detected.eventClass, 1);
    assert.equal(detected.uid.length, 7);
    assert.deepEqual(progress.progress, { step: 1, of: 2 });
    assert.equal(progress.argument, 0x0102);
    assert.equal(processed.name, "card processed");
    assert.equal(processed.uid, undefined);
  });

  const block = (...bytes) => Buffer.from(bytes).toString("base64");
  for (const [what, args, expected] of [
    ["card error with its code", ["nfcevent:100", block(3, 1, 0, 0, 100, 0x01, 0x2c)],
      { code: 100, name: "card error", error: 300, sequence: 3 }],
    ["an unknown code", ["nfcevent:7", block(0, 1, 0, 0, 7, 0, 0)], { code: 7, name: "unknown event" }],
    ["a block shorter than its fixed part", ["nfcevent:3", block(0, 1, 0)], { code: 3, sequence: undefined }],
    ["no data", ["nfcevent:2"], { code: 2, data: new Uint8Array(0) }],
    ["not an NFC event", ["hello", ""], null],
    ["a code that is not a number", ["nfcevent:x", ""], null],
    ["not Base64", ["nfcevent:1", "!!"], null],
    ["no arguments", undefined, null],
  ]) {
    test(`parse: ${what}`, () => {
      const event = parseNfcEvent(args);
      if (expected === null) return assert.equal(event, null);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(event[key], value, key);
    });
  }

  // A WebSocket the test plays the host's side of.
  class FakeSocket {
    static made = [];
    constructor(url, protocols) {
      this.url = url;
      this.protocols = protocols;
      this.protocol = "";
      this.readyState = 0;
      this.sent = [];
      this.closedWith = [];
      FakeSocket.made.push(this);
    }
    accept(protocol = "wamp.2.json") {
      this.protocol = protocol;
      this.readyState = 1;
      this.onopen();
    }
    deliver(text) {
      this.onmessage({ data: text });
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    // The connection was refused: an error, and the close some WebSockets never send.
    refuse({ close }) {
      this.readyState = 3;
      this.onerror({});
      if (close) this.onclose({});
    }
    close(code) {
      this.closedWith.push(code);
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.onclose({});
    }
  }

  function stream(onEvent = () => {}) {
    FakeSocket.made = [];
    const statuses = [];
    const ovk = new OvkClient("https://127.0.0.1:8443", { fetch: async () => {}, WebSocket: FakeSocket });
    const events = ovk.events(onEvent, { onStatus: (s) => statuses.push(s) });
    return { events, statuses, socket: () => FakeSocket.made.at(-1) };
  }

  test("a session joins, subscribes and hands over the recorded events; the host's stop brings a new session", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const received = [];
    const { events, statuses, socket } = stream((e) => received.push(e.code));
    const ws = socket();
    assert.equal(ws.url, "wss://127.0.0.1:8443/wamp");
    assert.deepEqual(ws.protocols, ["wamp.2.json"]);
    ws.accept();
    for (const text of hostFrames) ws.deliver(text);
    // What the page sent is what the recorded page sent, and the GOODBYE is answered.
    const pageFrames = frames.filter((f) => f.from === "page").map((f) => JSON.parse(f.text));
    assert.deepEqual(ws.sent, [...pageFrames, [6, {}, "wamp.close.goodbye_and_out"]]);
    assert.deepEqual(received, [1, 4, 2]);
    assert.equal(ws.readyState, 3);
    assert.deepEqual(statuses.map((s) => s.state),
      ["connecting", "joined", "subscribed", "ended", "reconnecting"]);
    assert.equal(statuses.find((s) => s.state === "ended").reason, "wamp.close.system_shutdown");
    t.mock.timers.tick(1000);
    const again = socket();
    assert.notEqual(again, ws);
    again.accept();
    again.deliver(hostFrames[0]);
    assert.equal(statuses.at(-1).rejoined, true);
    assert.deepEqual(again.sent.at(-1), [32, 2, {}, "ovk.nfc"]);
    events.close();
    assert.deepEqual(again.sent.at(-1), [6, {}, "wamp.close.close_realm"]);
    t.mock.timers.tick(60_000);
    assert.equal(socket(), again, "a closed stream connects no more");
  });

  test("failed attempts wait twice as long each time, at most 30 s, and a session resets the wait", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const { statuses, socket, events } = stream();
    const waits = [];
    for (let attempt = 0; attempt < 7; attempt++) {
      const ws = socket();
      ws.close();
      const told = statuses.at(-1).inSeconds;
      let waited = 0;
      while (socket() === ws && waited < 100) {
        t.mock.timers.tick(1000);
        waited++;
      }
      assert.equal(waited, told, "the next attempt comes when the status said");
      waits.push(waited);
    }
    assert.deepEqual(waits, [1, 2, 4, 8, 16, 30, 30]);
    socket().accept();
    socket().deliver(hostFrames[0]);
    socket().close();
    assert.equal(statuses.at(-1).inSeconds, 1);
    events.close();
  });

  test("closing while the socket still connects gives it up and sends nothing", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const { statuses, socket, events } = stream();
    const ws = socket();
    events.close();
    assert.equal(ws.readyState, 3);
    // A socket that opens all the same is closed at once.
    ws.accept();
    assert.equal(ws.readyState, 3);
    assert.deepEqual(ws.closedWith, [1000, 1000]);
    assert.deepEqual(ws.sent, []);
    t.mock.timers.tick(60_000);
    assert.equal(socket(), ws);
    assert.deepEqual(statuses.map((s) => s.state), ["connecting", "closed"]);
  });

  test("refusals and errors are reported, and a handler that throws stops nothing", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const errors = mock.method(console, "error", () => {});
    const { statuses, socket, events } = stream(() => { throw new Error("page fault"); });
    const ws = socket();
    ws.accept();
    ws.deliver("not json");
    ws.deliver(hostFrames[0]);
    ws.deliver('[8,32,1,{},"ovkhost.error.too_many_subscriptions"]');
    ws.deliver(hostFrames[2]);
    ws.deliver('[36,1,2,{},["something else"]]');
    ws.deliver('[3,{"message":"full"},"ovkhost.error.too_many_sessions"]');
    const states = statuses.map((s) => `${s.state}${s.reason ? ` ${s.reason}` : ""}`);
    assert.ok(states.includes("error the host sent a WAMP message that is not JSON"));
    assert.ok(states.includes("error ovkhost.error.too_many_subscriptions"));
    assert.ok(states.includes("refused ovkhost.error.too_many_sessions"));
    assert.ok(states.some((s) => s.startsWith("error an event that is not a card event")));
    assert.equal(errors.mock.callCount(), 1, "the throwing onEvent is logged once");
    // A full host may have room later: the close that follows the ABORT brings a new attempt.
    ws.close();
    t.mock.timers.tick(1000);
    assert.notEqual(socket(), ws);
    events.close();
    errors.mock.restore();
  });

  // What connecting again cannot mend ends the stream; it is reported once, and nothing
  // connects again.
  for (const [what, play, before] of [
    ["a server that does not speak WAMP", (ws) => ws.accept(""), "no-wamp"],
    ["the host finds the client breaking the protocol", (ws) => {
      ws.accept();
      ws.deliver('[3,{"message":"HELLO is [1, Realm, Details]"},"wamp.error.protocol_violation"]');
    }, "refused"],
  ]) {
    test(`the stream fails for good: ${what}`, (t) => {
      t.mock.timers.enable({ apis: ["setTimeout"] });
      const { statuses, socket } = stream();
      const ws = socket();
      play(ws);
      assert.equal(ws.readyState, 3, "the socket is closed");
      assert.deepEqual(statuses.slice(-2).map((s) => s.state), [before, "failed"]);
      assert.ok(statuses.at(-1).reason, "the failure says why");
      t.mock.timers.tick(120_000);
      assert.equal(socket(), ws, "nothing connects again");
      assert.equal(statuses.at(-1).state, "failed");
      assert.ok(!statuses.some((s) => s.state === "reconnecting"));
    });
  }

  test("a socket that reports a refused connection with an error and no close is tried again", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const { statuses, socket, events } = stream();
    const first = socket();
    first.refuse({ close: false });
    assert.equal(statuses.at(-1).state, "reconnecting");
    t.mock.timers.tick(1000);
    const second = socket();
    assert.notEqual(second, first);
    // An error followed by its close brings one attempt, not two.
    second.refuse({ close: true });
    // The mocked clock runs the timers a tick sets only at the next tick.
    for (let s = 0; s < 2; s++) t.mock.timers.tick(1000);
    const third = socket();
    assert.notEqual(third, second);
    for (let s = 0; s < 60; s++) t.mock.timers.tick(1000);
    assert.equal(FakeSocket.made.length, 3, "one retry for each refused socket");
    events.close();
  });

  test("closing from the status handler while connecting again leaves no socket behind", (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    FakeSocket.made = [];
    const ovk = new OvkClient("http://127.0.0.1:8080", { fetch: async () => {}, WebSocket: FakeSocket });
    const states = [];
    let events;
    events = ovk.events(() => {}, {
      onStatus: (s) => {
        states.push(s.state);
        if (s.state === "connecting" && states.includes("reconnecting")) events.close();
      },
    });
    FakeSocket.made[0].close();
    t.mock.timers.tick(60_000);
    assert.equal(FakeSocket.made.length, 1);
    assert.deepEqual(states, ["connecting", "reconnecting", "connecting", "closed"]);
  });
});
