// The host's WAMP router as page authors meet it: Autobahn|JS sessions in Chromium, on
// pages of the host's two origins (http://127.0.0.1:PORT and http://localhost:PORT, both
// allowed, different origins), against ovkhost with the built plug-in and the simulated
// engine. Sessions of one origin share the card-tap events that origin enabled, over JSON
// and over MessagePack alike, a page of the other origin sees none of them and may not
// take them (409 reader-busy), calls are
// answered with and without arguments, what the router does not offer is refused without
// ending the session, and SIGTERM ends every session cleanly. Last, the demo page reconnects by itself when the host comes back.
//
// Each case is reported by name; a failing case does not stop the ones after it.
//
// Environment: OVKHOST, OVK_PLUGIN, OVK_ENGINE_DIR, OVK_WEB_ROOT (the demo page with this
// test's page under router/, assembled by setup.sh); OVK_CHROMIUM names the browser.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { need, launchChromium, hostEnvironment, startHost, stopHost } from "./browser_support.mjs";

const OVERALL_TIMEOUT_MS = 120_000;
const STEP_TIMEOUT_MS = 5_000;
// After the three events reached the pages that should get them, how long a page that
// should not is watched further.
const QUIET_MS = 500;
const RECONNECT_TIMEOUT_MS = 15_000;
const TOPIC = "ovk.nfc";
const PROCEDURE = "demo/simple";
const ANSWER = "Hey THere";
const NFC_APPLET = "a7c20f94b31e4d58816f2e09cd47b3a2";
const CARD_TAP = { appname: NFC_APPLET, sessionhandle: "0", datatype: "32513", b64data: "" };
const CARD_EVENTS = ["1", "4", "2"];
const NOT_SUPPORTED = "wamp.error.message_type_not_supported";
// Autobahn|JS answers the host's GOODBYE and then closes its socket at once, but its send
// waits for a microtask, so the close goes first: Chromium drops the reply and logs this.
// It comes from the client whatever the host does, once for each session the host ends.
const AUTOBAHN_GOODBYE_REPLY_DROPPED = "WebSocket is already in CLOSING or CLOSED state.";

const results = [];
// Every ovkhost started, so that a test past its deadline leaves none running.
const hosts = [];

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}\n    ${String(e.message).replace(/\n/g, "\n    ")}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const show = (value) => JSON.stringify(value);

function expectResolved(outcome, what) {
  expect(outcome.state === "resolved",
    outcome.state === "pending" ? `${what}: no answer within the time limit`
      : `${what}: rejected with ${show(outcome.error)}`);
  return outcome.value;
}

function expectRejected(outcome, error, what) {
  expect(outcome.state === "rejected",
    outcome.state === "pending" ? `${what}: no answer within the time limit (expected ${error})`
      : `${what}: resolved with ${show(outcome.value)} (expected ${error})`);
  expect(outcome.error.error === error, `${what}: rejected with ${show(outcome.error)}, not ${error}`);
}

// A browser page of the router test page; `problems` collects its console errors and
// uncaught exceptions with the time they came.
async function openPage(browser, url, label) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push({ at: Date.now(), text: `${label}: page error: ${e.message}` }));
  page.on("console", (m) => {
    if (m.type() === "error")
      problems.push({ at: Date.now(), message: m.text(), text: `${label}: console: ${m.text()}` });
  });
  await page.goto(url);
  return { page, problems, label };
}

const harness = (p, method, ...args) =>
  p.page.evaluate(([m, a]) => window.harness[m](...a), [method, args]);
const state = (p, name) => harness(p, "state", name);

async function join(p, name, serialization = "json") {
  expectResolved(await harness(p, "open", name, serialization), `${p.label}: joining session ${name}`);
  return expectResolved(await harness(p, "subscribe", name, TOPIC), `${p.label}: subscribing ${name} to ${TOPIC}`);
}

async function expectOpen(p, name, what) {
  const s = await state(p, name);
  expect(s.open && s.closes.length === 0, `${what}: session ${name} ended: ${show(s.closes)}`);
}

// Engine operation from a page, so that it carries the page's origin.
async function tpx(p, api, params, what) {
  const answer = await harness(p, "tpx", api, params);
  let body = {};
  try {
    body = JSON.parse(answer.body);
  } catch {
    // reported below with the text as it came
  }
  expect(answer.status === 200 && body.pluginRetCode === "0" && body.fnRetCode === "0",
    `${what}: API ${api} answered ${answer.status} ${answer.body}`);
}

// Taps a card from page p and waits until every session in `receivers` holds the three
// events; then every session in `quiet` must still hold none.
async function tapAndExpect(p, receivers, quiet = []) {
  const pages = new Set([p, ...[...receivers, ...quiet].map(([q]) => q)]);
  for (const q of pages) await harness(q, "clearEvents");
  await tpx(p, 5, CARD_TAP, "tapping a card");
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  for (const [q, name] of receivers) {
    let events;
    do {
      events = (await state(q, name)).events;
      if (events.length >= CARD_EVENTS.length) break;
      await new Promise((r) => setTimeout(r, 50));
    } while (Date.now() < deadline);
    expect(events.join(",") === CARD_EVENTS.join(","),
      `${q.label} session ${name} received the events [${events}], not [${CARD_EVENTS}]`);
  }
  await new Promise((r) => setTimeout(r, QUIET_MS));
  for (const [q, name] of quiet) {
    const { events } = await state(q, name);
    expect(events.length === 0, `${q.label} session ${name} received the events [${events}], meant for another`);
  }
}

async function run() {
  const workDir = mkdtempSync(path.join(tmpdir(), "ovk-router-"));
  const env = hostEnvironment(workDir);
  const webRoot = need("OVK_WEB_ROOT");
  hosts.push(startHost({ env, webRoot }));
  let browser;
  try {
    const base = await hosts[0].ready;
    const port = new URL(base).port;
    const first = `http://127.0.0.1:${port}/router/`;
    const second = `http://localhost:${port}/router/`;
    browser = await launchChromium();
    const a = await openPage(browser, first, "page A (127.0.0.1)");
    const knownIds = new Set();

    await check("a page subscribes to the NFC event topic", async () => {
      knownIds.add(await join(a, "a"));
    });
    await check("a page calls demo/simple with arguments and gets the answer", async () => {
      const outcome = await harness(a, "call", "a", PROCEDURE, ["anything"]);
      expect(expectResolved(outcome, "call with arguments") === ANSWER, `the call answered ${show(outcome.value)}`);
    });
    await check("the page that enabled NFC events receives the three card-tap events", async () => {
      expect(/"success":"true"/.test((await harness(a, "health")).body), "the health probe did not load the engine");
      await tpx(a, 21, { appname: NFC_APPLET }, "enabling NFC events");
      await tapAndExpect(a, [[a, "a"]]);
    });

    const b = await openPage(browser, first, "page B (127.0.0.1)");
    const c = await openPage(browser, second, "page C (localhost)");
    await check("a second page of the same origin and a page of the second origin subscribe", async () => {
      knownIds.add(await join(b, "b"));
      knownIds.add(await join(c, "c"));
    });
    await check("both pages of the same origin call demo/simple with and without arguments", async () => {
      // Arguments, none, an empty list, keyword arguments only.
      const calls = [[["anything"]], [], [[]], [undefined, { a: 1 }]];
      const both = [[a, "a"], [b, "b"]];
      // All at once: the two sessions use the same request ids.
      const outcomes = await Promise.all(both.flatMap(([p, name]) =>
        calls.map((args) => harness(p, "call", name, PROCEDURE, ...args)
          .then((outcome) => [`${p.label}: call("${PROCEDURE}"${args.map((x) => `, ${show(x)}`).join("")})`, outcome]))));
      const wrong = outcomes.filter(([, o]) => o.state !== "resolved" || o.value !== ANSWER)
        .map(([what, o]) => `${what} -> ${show(o)}`);
      expect(wrong.length === 0, wrong.join("\n"));
    });
    await check("both pages of the same origin receive the three card-tap events, the second origin's page none", async () => {
      await tapAndExpect(a, [[a, "a"], [b, "b"]], [[c, "c"]]);
    });
    await check("a page of the second origin can neither enable nor disable them meanwhile: 409 reader-busy", async () => {
      const since = Date.now();
      for (const api of [21, 22]) {
        const answer = await harness(c, "tpx", api, { appname: NFC_APPLET });
        expect(answer.status === 409 && answer.body === '{"error":"reader-busy"}',
          `API ${api} of page C answered ${answer.status} ${answer.body}`);
      }
      // Chromium logs every answer of 400 and above; these two were asked for.
      for (const x of c.problems)
        if (x.at >= since && /status of 409/.test(x.message ?? "")) x.explained = true;
      await tapAndExpect(a, [[a, "a"], [b, "b"]], [[c, "c"]]);
    });
    await check("a MessagePack session of the same origin calls and receives the card-tap events as its JSON sessions do", async () => {
      knownIds.add(await join(b, "m", "msgpack"));
      const { protocol } = await state(b, "m");
      expect(protocol === "wamp.2.msgpack", `the host chose ${protocol} for Autobahn|JS's MessagePack serializer`);
      const outcome = await harness(b, "call", "m", PROCEDURE, ["over MessagePack"]);
      expect(expectResolved(outcome, "call over MessagePack") === ANSWER, `the call answered ${show(outcome.value)}`);
      await tapAndExpect(a, [[a, "a"], [b, "b"], [b, "m"]], [[c, "c"]]);
      const left = expectResolved(await harness(b, "leave", "m"), "the MessagePack session leaving");
      expect(left.reason === "closed", `the MessagePack session ended "${left.reason}" (${show(left)}), not cleanly`);
    });
    await check("after one page leaves, the other still receives the card-tap events", async () => {
      const left = expectResolved(await harness(b, "leave", "b"), "page B leaving");
      expect(left.reason === "closed", `page B's connection ended "${left.reason}" (${show(left)}), not cleanly`);
      await tapAndExpect(a, [[a, "a"]], [[c, "c"]]);
    });

    const d = await openPage(browser, first, "page D (127.0.0.1)");
    await check("publish without acknowledge leaves the session open", async () => {
      expectResolved(await harness(d, "open", "quiet"), "joining");
      expectResolved(await harness(d, "publish", "quiet", TOPIC, [1]), "publishing");
      // A reply to the publish, if any, would come before the answer to this call.
      const after = await harness(d, "call", "quiet", PROCEDURE, ["after the publish"]);
      await new Promise((r) => setTimeout(r, QUIET_MS));
      await expectOpen(d, "quiet", "after the publish");
      expect(expectResolved(after, "call after the publish") === ANSWER, `the call answered ${show(after.value)}`);
    });
    await check(`publish with acknowledge and register reject with ${NOT_SUPPORTED}`, async () => {
      expectResolved(await harness(d, "open", "refused"), "joining");
      expectRejected(await harness(d, "publish", "refused", TOPIC, [1], { acknowledge: true }), NOT_SUPPORTED,
        "publish with acknowledge");
      expectRejected(await harness(d, "register", "refused", "ovk.test.procedure"), NOT_SUPPORTED, "register");
      await expectOpen(d, "refused", "after the refusals");
    });
    await check("unsubscribing an unknown subscription rejects with wamp.error.no_such_subscription", async () => {
      expectResolved(await harness(d, "open", "ghost"), "joining");
      let unknown = 4711;
      while (knownIds.has(unknown)) unknown++;
      expectRejected(await harness(d, "unsubscribeUnknown", "ghost", unknown), "wamp.error.no_such_subscription",
        `unsubscribing ${unknown}`);
      await expectOpen(d, "ghost", "after the refusal");
    });
    // These sessions are done; SIGTERM is about the pages still subscribed.
    for (const name of ["quiet", "refused", "ghost"]) await harness(d, "leave", name).catch(() => {});

    const demo = await browser.newPage();
    await demo.goto(`http://127.0.0.1:${port}/`);
    const demoNotReady = await expectText(demo, "#wamp-status", /^subscribed$/, "the demo page before the shutdown")
      .then(() => null, (e) => e);
    await check("on SIGTERM every open session closes cleanly with wamp.close.system_shutdown and no console error but Autobahn|JS's own dropped GOODBYE reply", async () => {
      const since = Date.now();
      hosts[0].host.kill("SIGTERM");
      const exit = await Promise.race([hosts[0].exited,
        new Promise((r) => setTimeout(() => r(null), STEP_TIMEOUT_MS))]);
      expect(exit !== null, "ovkhost did not end within the time limit after SIGTERM");
      expect(exit.code === 0, `ovkhost ended with ${exit.code ?? exit.signal} after SIGTERM`);
      const wrong = [];
      for (const [p, name] of [[a, "a"], [c, "c"]]) {
        const { closes } = await state(p, name);
        if (closes.length !== 1 || closes[0].reason !== "closed" || closes[0].detail !== "wamp.close.system_shutdown") {
          wrong.push(`${p.label} session ${name} closed ${show(closes)}`);
          continue;
        }
        const dropped = p.problems.find((x) => x.at >= since && !x.explained && x.message === AUTOBAHN_GOODBYE_REPLY_DROPPED);
        if (dropped) dropped.explained = true;
      }
      for (const p of [a, b, c, d])
        wrong.push(...p.problems.filter((x) => x.at >= since && !x.explained).map((x) => x.text));
      expect(wrong.length === 0, wrong.join("\n"));
    });

    await check("the demo page reconnects by itself when the host is back and works as before", async () => {
      if (demoNotReady) throw demoNotReady;
      await expectText(demo, "#wamp-status", /^reconnecting in \d+ s$/, "the demo page after the shutdown");
      hosts.push(startHost({ env, webRoot, listen: `127.0.0.1:${port}` }));
      await hosts[1].ready;
      await expectText(demo, "#wamp-status", /^subscribed$/, "the demo page after the restart", RECONNECT_TIMEOUT_MS);
      // The restarted host has not loaded the engine; the page checks it again.
      await expectText(demo, "#engine-status", /^engine loaded$/, "the engine status after the restart");
      await demo.click("#nfc-clear");
      await demo.click("#nfc-enable");
      await expectText(demo, "#nfc-message", /^NFC events enabled/, "enabling NFC events after the restart");
      await demo.click("#nfc-tap");
      await demo.waitForFunction(() => document.querySelectorAll("#nfc-events li").length >= 3,
        null, { timeout: STEP_TIMEOUT_MS }).catch(() => {});
      const codes = await demo.$$eval("#nfc-events li", (items) => items.map((li) => li.dataset.code));
      expect(codes.join(",") === CARD_EVENTS.join(","), `the demo page shows the events [${codes}], not [${CARD_EVENTS}]`);
    });

    await check("no console error (but Autobahn|JS's own dropped GOODBYE reply) or uncaught exception on the router test pages", async () => {
      const all = [a, b, c, d].flatMap((p) => p.problems.filter((x) => !x.explained).map((x) => x.text));
      expect(all.length === 0, all.join("\n"));
    });
  } catch (e) {
    results.push({ name: "the test itself", ok: false });
    console.log(`not ok - the test itself: ${e.stack || e}`);
  } finally {
    if (results.some((r) => !r.ok))
      console.log(`--- ovkhost output ---\n${hosts.map((h) => h.output().slice(-4000)).join("\n--- restarted ---\n")}`);
    if (browser) await browser.close();
    for (const h of hosts) await stopHost(h.host);
    rmSync(workDir, { recursive: true, force: true });
  }
}

async function expectText(page, selector, pattern, what, timeout = STEP_TIMEOUT_MS) {
  try {
    await page.waitForFunction(
      ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent || ""),
      [selector, pattern.source], { timeout });
  } catch (e) {
    const actual = await page.textContent(selector).catch(() => "(none)");
    throw new Error(`${what}: ${selector} shows "${actual}", not ${pattern}`);
  }
}

const deadline = setTimeout(() => {
  console.error(`the router test did not finish within ${OVERALL_TIMEOUT_MS / 1000} s`);
  for (const h of hosts) h.host.kill("SIGKILL");
  process.exit(1);
}, OVERALL_TIMEOUT_MS);

await run();
clearTimeout(deadline);
const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;
