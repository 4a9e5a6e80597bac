// The demo page: engine status, provisioning with a TOTP seed, one-time passwords and
// NFC events, all through ovk.js and the host that serves this page (same origin).
import { createClient, tokenNameProblem, seedProblem, seedBytes, OvkError, OTP_APPLET, NFC_APPLET, SIMULATED_CARD_TAP, TOTP_PERIOD }
  from "./ovk.js";

const GENERATED_SEED_BYTES = 20;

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
};

const $ = (id) => document.getElementById(id);

// ---- Talking to the plug-in -------------------------------------------------------

const ovk = createClient({ base: location.origin });

// What went wrong, in the words of the page; `what` names the step, hint13 says what a
// "pluginRetCode" 13 most likely means there.
function explain(what, e, hint13) {
  if (!(e instanceof OvkError)) return e.message;
  switch (e.code) {
    case "plugin-error": {
      let why = PLUGIN_CODES[e.pluginRetCode] || "an unknown plug-in code";
      if (e.pluginRetCode === "13" && hint13) why += ` — ${hint13}`;
      return `${what}: pluginRetCode ${e.pluginRetCode}: ${why}.`;
    }
    case "engine-error":
      // A second 11, or an 11 without a usable size: the module's own words say which.
      if (e.fnRetCode === undefined || e.fnRetCode === "11") return `${what}: ${e.message}.`;
      return `${what}: the engine answered ${e.fnRetCode}: ${ENGINE_CODES[e.fnRetCode] || "an engine error"}.`;
    case "not-running":
      return `The host cannot be reached: ${e.cause instanceof Error ? e.cause.message : e.message}`;
    case "origin-refused":
      return "The host does not allow this page's origin.";
    default:
      return `${what}: ${e.message}`;
  }
}

// What the page tells of a retry: the sizes the engine asked for.
const roomNote = (needs) =>
  `the engine asked for room (${Object.entries(needs).map(([k, v]) => `${k} ${v}`).join(", ")}); asking again`;

// ---- Bytes, base32 ----------------------------------------------------------------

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
  try {
    await ovk.check();
  } catch (e) {
    $("engine-version").textContent = "—";
    $("engine-caps").textContent = "—";
    if (e instanceof OvkError && e.code === "engine-missing") {
      badge("engine-status", "engine not loaded", "bad");
      say("engine-message",
        "The plug-in could not load the engine library: check FILELOCALE in the settings file " +
        "(the directory holding tpx64.dll), then check again.", "error");
      return;
    }
    badge("engine-status", "host not reachable", "bad");
    say("engine-message", explain("Health", e), "error");
    return;
  }
  badge("engine-status", "engine loaded", "good");
  let what = "Version";
  try {
    const { version, generation, text } = await ovk.version();
    // Written in exponent form, the version has lost its low digits, and the generation.
    $("engine-version").textContent = generation === null ? `${text}, generation unknown`
      : `${version} (0x${version.toString(16).padStart(4, "0")}), generation ${generation}`;
    what = "Capabilities";
    const { data } = await ovk.capabilities({ appname: OTP_APPLET, datatype: 1 });
    $("engine-caps").textContent = `${data.length} bytes: ${hex(data)}`;
  } catch (e) {
    say("engine-message", explain(what, e), "error");
  }
}

async function installApplets() {
  const done = [];
  let app;
  try {
    for (app of [OTP_APPLET, NFC_APPLET]) {
      await ovk.install(app);
      done.push(app);
    }
    say("engine-message", `Installed ${done.join(" and ")}.`, "ok");
  } catch (e) {
    say("engine-message", explain(`Installing ${app}`, e), "error");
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
  if (!app || !name) return say("prov-message", "Give an applet and a token name.", "error");
  const problem = seedProblem(seed);
  if (problem) return say("prov-message", problem, "error");
  const bytes = seedBytes(seed);
  // Refused here, before any step is listed.
  const nameProblem = tokenNameProblem(name);
  if (nameProblem) return say("prov-message", nameProblem, "error");

  // The steps as the page lists them, and what it says of each when it fails.
  const steps = {
    start: { text: "Start a provisioning session (API 2)", what: "Starting the session" },
    hello: { text: "Read the engine's first message (API 8)", what: "Reading the engine's message" },
    seed: { text: "Send the seed (API 7)", what: "Sending the seed" },
    ready: { text: "Read the engine's confirmation (API 8)", what: "Reading the confirmation" },
    end: { text: "End provisioning and file the token (API 3)", what: "Ending provisioning" },
  };
  const done = {
    start: (s) => `session ${s.sessionHandle}`,
    hello: (s) => `hello with nonce ${s.nonce.slice(0, 8)}…`,
    seed: () => `${bytes}-byte seed taken`,
    ready: (s) => s.message,
    end: (s) => `sealed token of ${s.tokenBytes} bytes filed as “${name}”`,
  };
  let current;
  let failedStep = "start";
  const onStep = (s) => {
    failedStep = s.step;
    if (s.phase === "run") current = step("prov-steps", steps[s.step].text);
    else if (s.phase === "retry") current.note(roomNote(s.needs));
    else if (s.phase === "done") current.done(done[s.step](s));
    else if (s.phase === "fail" && current) current.fail("failed");
  };
  try {
    await ovk.provision({ appname: app, seed, name, onStep });
    say("prov-message", `Provisioned. The token is filed as “${name}”; ask for a code below.`, "ok");
    $("otp-app").value = app;
    $("otp-name").value = name;
    $("prov-name").value = suggestTokenName();
  } catch (e) {
    say("prov-message", explain(steps[failedStep].what, e,
      "a token of that name may be filed already; choose another name"), "error");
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
    const { code, renewedToken } = await ovk.otp({ appname: app, name });
    otpState.window = Math.floor(Date.now() / 1000 / TOTP_PERIOD);
    $("otp-code").textContent = code;
    $("otp-code").classList.remove("expired");
    const renewed = renewedToken.length;
    say("otp-message", `Code for “${name}”${renewed ? `; the engine also returned a renewed token of ${renewed} bytes` : ""}.`, "ok");
  } catch (e) {
    otpState.window = null;
    $("otp-code").textContent = "------";
    say("otp-message", explain("Getting the code", e, `no token is filed as “${name}”`), "error");
  } finally {
    otpState.fetching = false;
    tick();
  }
}

function tick() {
  const now = Date.now() / 1000;
  const remaining = TOTP_PERIOD - (Math.floor(now) % TOTP_PERIOD);
  // The bar counts down a code's time: with no code there is nothing to count.
  if (otpState.window === null) {
    $("otp-bar").style.width = "0";
    $("otp-remaining").textContent = "";
    return;
  }
  $("otp-bar").style.width = `${(100 * (TOTP_PERIOD - (now % TOTP_PERIOD))) / TOTP_PERIOD}%`;
  if (Math.floor(now / TOTP_PERIOD) !== otpState.window) {
    $("otp-code").classList.add("expired");
    $("otp-remaining").textContent = "expired";
    if ($("otp-auto").checked && !otpState.fetching) getCode();
    return;
  }
  $("otp-remaining").textContent = `valid for ${remaining} s`;
}

// ---- NFC events over WAMP ---------------------------------------------------------

function describeNfcEvent(event) {
  let meaning = event.name;
  if (event.uid) meaning += `, UID ${hex(event.uid)}`;
  if (event.progress) meaning += ` (${event.progress.step} of ${event.progress.of})`;
  if (event.error !== undefined) meaning += ` (error ${event.error})`;
  return meaning;
}

function showNfcEvent(event) {
  const li = document.createElement("li");
  li.dataset.code = String(event.code);
  const time = document.createElement("time");
  time.textContent = new Date().toLocaleTimeString();
  const name = document.createElement("strong");
  name.textContent = event.event;
  const what = document.createElement("span");
  what.textContent = describeNfcEvent(event);
  const raw = document.createElement("code");
  raw.textContent = event.data.length ? hex(event.data) : "(no data)";
  li.append(time, name, what, raw);
  $("nfc-events").appendChild(li);
}

// The WAMP session's state, on the badge and in the NFC section's message.
function showWampStatus(status) {
  switch (status.state) {
    case "connecting":
      return badge("wamp-status", "connecting…", "");
    case "joined":
      badge("wamp-status", "joined", "");
      // The host may have restarted or reloaded the plug-in: the engine is loaded afresh
      // and NFC events must be enabled again.
      if (status.rejoined) {
        $("nfc-session").textContent = "—";
        say("nfc-message", "Reconnected to the host. Enable NFC events again before tapping a card.");
        badge("engine-status", "checking…", "");
        checkEngine();
      }
      return undefined;
    case "subscribed":
      return badge("wamp-status", "subscribed", "good");
    case "reconnecting":
      // The host is gone (stopped, or restarting): what the Engine badge said of it is
      // history. Rejoining checks the engine again.
      badge("engine-status", "host not reachable", "bad");
      return badge("wamp-status", `reconnecting in ${status.inSeconds} s`, "bad");
    case "no-wamp":
      return badge("wamp-status", "no WAMP on this host", "bad");
    case "failed":
      // After "no-wamp" its badge says it better.
      if (!$("wamp-status").textContent.startsWith("no WAMP")) badge("wamp-status", "stopped", "bad");
      return say("nfc-message", `The page stopped connecting to the host's WAMP session: ${status.reason}. ` +
        "Reload the page to try again.", "error");
    case "ended":
      return say("nfc-message", `The host ended the WAMP session (${status.reason}); the page reconnects by itself.`);
    case "refused":
      return say("nfc-message", `The host refused the WAMP session: ${status.reason}`, "error");
    case "error":
      return say("nfc-message", `WAMP error: ${status.reason}`, "error");
    default:
      return undefined;
  }
}

async function enableNfc() {
  const app = $("nfc-app").value.trim();
  try {
    const { nfcSessionId } = await ovk.enableNfc(app);
    $("nfc-session").textContent = nfcSessionId || "—";
    say("nfc-message", "NFC events enabled. Tap a card.", "ok");
  } catch (e) {
    say("nfc-message", explain("Enabling NFC events", e), "error");
  }
}

async function tapCard() {
  const app = $("nfc-app").value.trim();
  try {
    await ovk.sendData({ appname: app, sessionHandle: "0", dataType: SIMULATED_CARD_TAP });
    say("nfc-message", "Card held to the reader; the events follow.", "ok");
  } catch (e) {
    say("nfc-message", explain("Tapping a card", e), "error");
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

  ovk.events(showNfcEvent, { onStatus: showWampStatus });

  setInterval(tick, 250);
  tick();
  checkEngine();
}

// A module runs once the document is parsed.
start();
