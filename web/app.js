// The demo page: engine status, provisioning with a TOTP seed, one-time passwords and
// NFC events, all through the host that serves this page (relative URLs, same origin).
"use strict";

const OTP_APPLET = "C41A0B7E93D24F58A6E1B3C07D952F1A";
const NFC_APPLET = "a7c20f94b31e4d58816f2e09cd47b3a2";
// Data type the simulated engine takes as a card held to the reader.
const CARD_TAP_DATA_TYPE = String(0x7f01);
const TOTP_PERIOD = 30;
const GENERATED_SEED_BYTES = 20;
const WAMP_TOPIC = "ovk.nfc";
// After the host closes the session (restart, plug-in reload) the page reconnects,
// waiting this long first and twice as long after each failed attempt, up to the cap.
const WAMP_RETRY_FIRST_S = 1;
const WAMP_RETRY_MAX_S = 30;
// WAMP message types the page sends or reads.
const WAMP = { HELLO: 1, WELCOME: 2, ABORT: 3, GOODBYE: 6, ERROR: 8, SUBSCRIBE: 32, SUBSCRIBED: 33, EVENT: 36 };

// What the plug-in's verdict means, for the person at the page.
const PLUGIN_CODES = {
  "10": "the engine library is not loaded (see the engine status at the top)",
  "11": "the engine library lacks the entry point this operation needs",
  "12": "a required parameter is missing or invalid, or the session was not started by this page",
  "13": "the plug-in could not complete the operation",
  "14": "the plug-in ran out of memory",
  "23": "the plug-in does not know this operation number",
};

// The simulated engine's own results (docs/api.md lists them).
const ENGINE_CODES = {
  "1": "the engine failed internally (see the host's log)",
  "2": "the engine was called without a buffer it needs",
  "3": "the engine has no open provisioning session of that handle for this applet",
  "4": "the engine refused the message",
  "5": "the session has received no seed yet",
  "6": "the engine refused the token: it was changed, or sealed by another engine or for another applet",
  "7": "the engine cannot use its state directory or key file (see the host's log)",
  "8": "there is no applet package where the plug-in looked (the engine directory)",
  "9": "NFC events are not enabled for this applet",
  "11": "a buffer was too small",
};

const NFC_EVENTS = {
  1: "card detected",
  2: "card processed",
  3: "card timeout",
  4: "card operation in progress",
  100: "card error",
};

const $ = (id) => document.getElementById(id);

// ---- Talking to the plug-in -------------------------------------------------------

class PageError extends Error {}

// Runs one engine operation; resolves with the answer's JSON object.
async function tpx(api, params) {
  let response;
  try {
    response = await fetch(`/security/ovk/tpxdata?API=${api}`, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(params),
    });
  } catch (e) {
    throw new PageError(`the host cannot be reached (${e.message})`);
  }
  const text = await response.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    throw new PageError(`the host answered ${response.status} with something other than JSON`);
  }
  if (response.status === 403) throw new PageError("the host does not allow this page's origin");
  if (response.status !== 200) throw new PageError(`the plug-in answered ${response.status}: ${body.msg || text}`);
  if (body.success !== "true") throw new PageError(`the plug-in failed: ${body.msg || "no reason given"}`);
  return body;
}

function describeFailure(what, answer, hint13) {
  const plugin = answer.pluginRetCode;
  if (plugin !== "0") {
    let why = PLUGIN_CODES[plugin] || "an unknown plug-in code";
    if (plugin === "13" && hint13) why += ` — ${hint13}`;
    return `${what}: pluginRetCode ${plugin}: ${why}.`;
  }
  const engine = answer.fnRetCode;
  return `${what}: the engine answered ${engine}: ${ENGINE_CODES[engine] || "an engine error"}.`;
}

// Throws unless both codes say success.
function requireSuccess(what, answer, hint13) {
  if (answer.pluginRetCode !== "0" || answer.fnRetCode !== "0")
    throw new PageError(describeFailure(what, answer, hint13));
  return answer;
}

// The 11-then-retry pattern: ask with no room, then again with the room the engine
// named. onRetry tells the person what happened in between.
async function withRoom(api, params, rooms, onRetry) {
  const first = { ...params };
  for (const [capacity] of rooms) first[capacity] = "0";
  const answer = await tpx(api, first);
  if (answer.pluginRetCode !== "0" || answer.fnRetCode !== "11") return answer;
  const second = { ...params };
  const told = [];
  for (const [capacity, need] of rooms) {
    second[capacity] = answer[need] || "0";
    told.push(`${need} ${second[capacity]}`);
  }
  if (onRetry) onRetry(told.join(", "));
  return tpx(api, second);
}

// ---- Bytes, Base64, base32 --------------------------------------------------------

function bytesFromBase64(text) {
  const raw = atob(text || "");
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function base64FromBytes(bytes) {
  let raw = "";
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw);
}

const textFromBase64 = (text) => new TextDecoder().decode(bytesFromBase64(text));
const base64FromText = (text) => base64FromBytes(new TextEncoder().encode(text));
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

function base32FromBytes(bytes) {
  let out = "";
  let buffer = 0;
  let bits = 0;
  for (const b of bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += BASE32[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
  return out;
}

// The number of seed bytes a base32 text carries, or -1 when it is not base32.
function base32Length(text) {
  const clean = text.replace(/[\s-]/g, "").replace(/=+$/, "").toUpperCase();
  if (!/^[A-Z2-7]*$/.test(clean) || [1, 3, 6].includes(clean.length % 8)) return -1;
  return Math.floor((clean.length * 5) / 8);
}

// ---- Small view helpers -----------------------------------------------------------

function say(id, text, kind) {
  const el = $(id);
  el.textContent = text || "";
  el.className = `message ${kind || ""}`;
}

function badge(id, text, kind) {
  const el = $(id);
  el.textContent = text;
  el.className = `badge ${kind || ""}`;
}

function step(list, text) {
  const li = document.createElement("li");
  li.className = "run";
  li.textContent = text;
  $(list).appendChild(li);
  return {
    done(detail) { li.className = "ok"; if (detail) li.textContent = `${text} — ${detail}`; },
    fail(detail) { li.className = "fail"; li.textContent = `${text} — ${detail}`; },
    note(detail) { li.textContent = `${text} — ${detail}`; },
  };
}

async function busy(button, work) {
  button.disabled = true;
  try {
    await work();
  } finally {
    button.disabled = false;
  }
}

// ---- Engine status, version, capabilities -----------------------------------------

async function checkEngine() {
  say("engine-message", "");
  let health;
  try {
    const response = await fetch("/security/ovk/health");
    if (response.status === 403) throw new PageError("the host does not allow this page's origin");
    health = await response.json();
  } catch (e) {
    badge("engine-status", "host not reachable", "bad");
    say("engine-message", e instanceof PageError ? e.message : `The host cannot be reached: ${e.message}`, "error");
    return;
  }
  if (health.success !== "true") {
    badge("engine-status", "engine not loaded", "bad");
    say("engine-message",
      "The plug-in could not load the engine library: check FILELOCALE in the settings file " +
      "(the directory holding tpx64.dll), then check again.", "error");
    $("engine-version").textContent = "—";
    $("engine-caps").textContent = "—";
    return;
  }
  badge("engine-status", "engine loaded", "good");
  try {
    const v = requireSuccess("Version", await tpx(11, {}));
    const version = Number(v.version);
    $("engine-version").textContent =
      `${version} (0x${version.toString(16).padStart(4, "0")}), generation ${version & 0xff}`;
    const caps = requireSuccess("Capabilities", await withRoom(10,
      { appname: OTP_APPLET, datatype: "1" }, [["expdatalen", "requiredDataLen"]]));
    const bytes = bytesFromBase64(caps.b64Data);
    $("engine-caps").textContent = `${bytes.length} bytes: ${hex(bytes)}`;
  } catch (e) {
    say("engine-message", e.message, "error");
  }
}

async function installApplets() {
  const done = [];
  try {
    for (const app of [OTP_APPLET, NFC_APPLET]) {
      requireSuccess(`Installing ${app}`, await tpx(12, { appname: app }));
      done.push(app);
    }
    say("engine-message", `Installed ${done.join(" and ")}.`, "ok");
  } catch (e) {
    say("engine-message", e.message, "error");
  }
}

// ---- Provisioning -----------------------------------------------------------------

function generateSeed() {
  const bytes = new Uint8Array(GENERATED_SEED_BYTES);
  crypto.getRandomValues(bytes);
  $("prov-seed").value = base32FromBytes(bytes);
}

async function provision(event) {
  event.preventDefault();
  $("prov-steps").replaceChildren();
  say("prov-message", "");
  const app = $("prov-app").value.trim();
  const seed = $("prov-seed").value.trim();
  const name = $("prov-name").value.trim();
  const seedBytes = base32Length(seed);
  if (!app || !name) return say("prov-message", "Give an applet and a token name.", "error");
  if (seedBytes < 0) return say("prov-message", "The seed is not base32 (letters A–Z and digits 2–7).", "error");
  if (seedBytes < 10) return say("prov-message", "The seed is too short: the engine takes 10 to 64 bytes (16 or more base32 characters).", "error");
  // The token store refuses backslash, / and :; the plug-in's body reader cannot carry , } or ".
  if (/[\\/:,}"]/.test(name) || name === "." || name === "..")
    return say("prov-message", "A token name cannot hold \\ / : , } or \" and cannot be . or ..", "error");

  let current;
  try {
    current = step("prov-steps", "Start a provisioning session (API 2)");
    const started = requireSuccess("Starting the session", await tpx(2, { appname: app }));
    const session = started.sessionHandle;
    current.done(`session ${session}`);

    current = step("prov-steps", "Read the engine's first message (API 8)");
    const hello = requireSuccess("Reading the engine's message", await withRoom(8,
      { appname: app, sessionhandle: session }, [["expdatalen", "requiredDataLen"]],
      (told) => current.note(`the engine asked for room (${told}); asking again`)));
    const helloMessage = JSON.parse(textFromBase64(hello.b64Data));
    if (helloMessage.type !== "hello" || !helloMessage.nonce)
      throw new PageError("The engine's first message is not a hello.");
    current.done(`hello with nonce ${helloMessage.nonce.slice(0, 8)}…`);

    current = step("prov-steps", "Send the seed (API 7)");
    const seedMessage = JSON.stringify({ svp: 1, type: "seed", nonce: helloMessage.nonce, seed });
    requireSuccess("Sending the seed", await tpx(7,
      { appname: app, sessionhandle: session, b64data: base64FromText(seedMessage) }));
    current.done(`${seedBytes}-byte seed taken`);

    current = step("prov-steps", "Read the engine's confirmation (API 8)");
    const ready = requireSuccess("Reading the confirmation", await withRoom(8,
      { appname: app, sessionhandle: session }, [["expdatalen", "requiredDataLen"]]));
    current.done(JSON.parse(textFromBase64(ready.b64Data)).type);

    current = step("prov-steps", "End provisioning and file the token (API 3)");
    const ended = await withRoom(3,
      { appname: app, sessionhandle: session, enctokenfilename: name },
      [["expenctokenlen", "requiredEncTokenLen"]],
      (told) => current.note(`the engine asked for room (${told}); asking again`));
    requireSuccess("Ending provisioning", ended,
      "a token of that name may be filed already; choose another name");
    const token = bytesFromBase64(ended.b64EncToken);
    current.done(`sealed token of ${token.length} bytes filed as “${name}”`);

    say("prov-message", `Provisioned. The token is filed as “${name}”; ask for a code below.`, "ok");
    $("otp-app").value = app;
    $("otp-name").value = name;
    $("prov-name").value = suggestTokenName();
  } catch (e) {
    if (current) current.fail("failed");
    say("prov-message", e.message, "error");
  }
}

function suggestTokenName() {
  return `demo-${new Date().toISOString().replace(/[-:T]/g, "").slice(0, 14)}`;
}

// ---- One-time passwords -----------------------------------------------------------

const otpState = { window: null, fetching: false };

async function getCode(event) {
  if (event) event.preventDefault();
  const app = $("otp-app").value.trim();
  const name = $("otp-name").value.trim();
  if (!app || !name) return say("otp-message", "Give the applet and the token name used at provisioning.", "error");
  if (otpState.fetching) return;
  otpState.fetching = true;
  say("otp-message", "Asking the engine…");
  try {
    const answer = await withRoom(15,
      { appname: app, sessionhandle: "0", b64vendordata: "", enctokenfilename: name },
      [["expotplen", "requiredOTPDataLen"], ["expenctokenlen", "requiredEncTokenDataLen"]]);
    requireSuccess("Getting the code", answer, `no token is filed as “${name}”`);
    const code = textFromBase64(answer.b64Data);
    otpState.window = Math.floor(Date.now() / 1000 / TOTP_PERIOD);
    $("otp-code").textContent = code;
    $("otp-code").classList.remove("expired");
    const renewed = bytesFromBase64(answer.b64EncToken).length;
    say("otp-message", `Code for “${name}”${renewed ? `; the engine also returned a renewed token of ${renewed} bytes` : ""}.`, "ok");
  } catch (e) {
    otpState.window = null;
    $("otp-code").textContent = "------";
    say("otp-message", e.message, "error");
  } finally {
    otpState.fetching = false;
    tick();
  }
}

function tick() {
  const now = Date.now() / 1000;
  const remaining = TOTP_PERIOD - (Math.floor(now) % TOTP_PERIOD);
  $("otp-bar").style.width = `${(100 * (TOTP_PERIOD - (now % TOTP_PERIOD))) / TOTP_PERIOD}%`;
  if (otpState.window === null) {
    $("otp-remaining").textContent = "";
    return;
  }
  if (Math.floor(now / TOTP_PERIOD) !== otpState.window) {
    $("otp-code").classList.add("expired");
    $("otp-remaining").textContent = "expired";
    if ($("otp-auto").checked && !otpState.fetching) getCode();
    return;
  }
  $("otp-remaining").textContent = `valid for ${remaining} s`;
}

// ---- NFC events over WAMP ---------------------------------------------------------

// The few WAMP messages a subscriber needs: HELLO, SUBSCRIBE, GOODBYE, and reading
// WELCOME, SUBSCRIBED, EVENT, ERROR, ABORT and GOODBYE. Whenever the connection ends it
// connects again by itself, with a growing pause in between.
class WampSubscriber {
  constructor(url, topic, handlers) {
    this.url = url;
    this.topic = topic;
    this.handlers = handlers;
    this.retryDelay = WAMP_RETRY_FIRST_S;
    this.sessions = 0;
    this.nextRequest = 1;
  }

  connect() {
    this.handlers.status("connecting…", "");
    const ws = new WebSocket(this.url, ["wamp.2.json"]);
    this.ws = ws;
    ws.onopen = () => {
      if (ws.protocol !== "wamp.2.json") {
        this.handlers.status("no WAMP on this host", "bad");
        ws.close();
        return;
      }
      ws.send(JSON.stringify([WAMP.HELLO, "ovk", { roles: { subscriber: {} } }]));
    };
    ws.onmessage = (e) => this.receive(e.data);
    ws.onclose = () => this.reconnectLater();
  }

  reconnectLater() {
    let remaining = this.retryDelay;
    this.retryDelay = Math.min(this.retryDelay * 2, WAMP_RETRY_MAX_S);
    this.handlers.status(`reconnecting in ${remaining} s`, "bad");
    const countdown = setInterval(() => {
      remaining -= 1;
      if (remaining > 0) {
        this.handlers.status(`reconnecting in ${remaining} s`, "bad");
        return;
      }
      clearInterval(countdown);
      this.connect();
    }, 1000);
  }

  send(message) {
    // A host that is closing the connection takes nothing more.
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return this.handlers.problem("The host sent a WAMP message that is not JSON.");
    }
    if (!Array.isArray(message)) return;
    switch (message[0]) {
      case WAMP.WELCOME:
        this.retryDelay = WAMP_RETRY_FIRST_S;
        if (this.sessions++ > 0) this.handlers.rejoined();
        this.handlers.status("joined", "");
        this.send([WAMP.SUBSCRIBE, this.nextRequest++, {}, this.topic]);
        break;
      case WAMP.SUBSCRIBED:
        this.handlers.status("subscribed", "good");
        break;
      case WAMP.EVENT:
        this.handlers.event(message[4] || []);
        break;
      case WAMP.ERROR:
        this.handlers.problem(`WAMP error: ${message[4]}`);
        break;
      case WAMP.ABORT:
        this.handlers.problem(`The host refused the WAMP session: ${message[2]}`);
        break;
      case WAMP.GOODBYE:
        // The host ends the session; answer as the protocol asks and let the close that
        // follows bring the reconnection.
        this.send([WAMP.GOODBYE, {}, "wamp.close.goodbye_and_out"]);
        this.handlers.notice(`The host ended the WAMP session (${message[2]}); the page reconnects by itself.`);
        this.ws.close(1000);
        break;
      default:
        break;
    }
  }
}

function describeNfcEvent(eventText, data) {
  const code = Number(String(eventText).replace(/^nfcevent:/, ""));
  const bytes = bytesFromBase64(data);
  let meaning = NFC_EVENTS[code] || "unknown event";
  if (code === 1 && bytes.length > 7) meaning += `, UID ${hex(bytes.slice(7))}`;
  if (code === 4 && bytes.length >= 7) meaning += ` (${bytes[5]} of ${bytes[6]})`;
  if (code === 100 && bytes.length >= 7) meaning += ` (error ${(bytes[5] << 8) | bytes[6]})`;
  return { code, meaning, bytes };
}

function showNfcEvent(args) {
  const [eventText, data] = args;
  const { code, meaning, bytes } = describeNfcEvent(eventText, data);
  const li = document.createElement("li");
  li.dataset.code = String(code);
  const time = document.createElement("time");
  time.textContent = new Date().toLocaleTimeString();
  const name = document.createElement("strong");
  name.textContent = eventText;
  const what = document.createElement("span");
  what.textContent = meaning;
  const raw = document.createElement("code");
  raw.textContent = bytes.length ? hex(bytes) : "(no data)";
  li.append(time, name, what, raw);
  $("nfc-events").appendChild(li);
}

async function enableNfc() {
  const app = $("nfc-app").value.trim();
  try {
    const answer = requireSuccess("Enabling NFC events", await tpx(21, { appname: app }));
    $("nfc-session").textContent = answer.nfcSessionId || "—";
    say("nfc-message", "NFC events enabled. Tap a card.", "ok");
  } catch (e) {
    say("nfc-message", e.message, "error");
  }
}

async function tapCard() {
  const app = $("nfc-app").value.trim();
  try {
    requireSuccess("Tapping a card", await tpx(5, {
      appname: app, sessionhandle: "0", datatype: CARD_TAP_DATA_TYPE, b64data: "",
    }));
    say("nfc-message", "Card held to the reader; the events follow.", "ok");
  } catch (e) {
    say("nfc-message", e.message, "error");
  }
}

// ---- Start --------------------------------------------------------------------------

function start() {
  $("engine-check").addEventListener("click", (e) => busy(e.currentTarget, checkEngine));
  $("install-applets").addEventListener("click", (e) => busy(e.currentTarget, installApplets));
  $("prov-generate").addEventListener("click", generateSeed);
  $("provision-form").addEventListener("submit", (e) => busy($("prov-run"), () => provision(e)));
  $("otp-form").addEventListener("submit", (e) => busy($("otp-get"), () => getCode(e)));
  $("nfc-enable").addEventListener("click", (e) => busy(e.currentTarget, enableNfc));
  $("nfc-tap").addEventListener("click", (e) => busy(e.currentTarget, tapCard));
  $("nfc-clear").addEventListener("click", () => $("nfc-events").replaceChildren());
  $("prov-name").value = suggestTokenName();
  generateSeed();

  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  new WampSubscriber(`${scheme}//${location.host}/wamp`, WAMP_TOPIC, {
    status: (text, kind) => badge("wamp-status", text, kind),
    event: showNfcEvent,
    problem: (text) => say("nfc-message", text, "error"),
    notice: (text) => say("nfc-message", text),
    // The host may have restarted or reloaded the plug-in: the engine is loaded afresh
    // and NFC events must be enabled again.
    rejoined: () => {
      $("nfc-session").textContent = "—";
      say("nfc-message", "Reconnected to the host. Enable NFC events again before tapping a card.");
      badge("engine-status", "checking…", "");
      checkEngine();
    },
  }).connect();

  setInterval(tick, 250);
  tick();
  checkEngine();
}

document.addEventListener("DOMContentLoaded", start);
