// @ts-check
// The client a web page uses to reach the security service on the user's machine: the
// engine operations over HTTP, the 11-then-retry exchange, and the card events over WAMP.
// One ES module with no dependency and no build step; it runs as it is in current browsers
// and in node 20 (where fetch and WebSocket may be handed in).

/** The host's address when a page names none. */
export const DEFAULT_BASE = "http://127.0.0.1:8080";
/** The one-time-password applet built into the plug-in. */
export const OTP_APPLET = "C41A0B7E93D24F58A6E1B3C07D952F1A";
/** The NFC applet built into the plug-in. */
export const NFC_APPLET = "a7c20f94b31e4d58816f2e09cd47b3a2";
/** Data type the simulated engine takes as a card held to the reader. */
export const SIMULATED_CARD_TAP = 0x7f01;
/** Any topic subscribes to the engine's events; this is the one the demo uses. */
export const NFC_TOPIC = "ovk.nfc";
/** Seconds a one-time password lasts. */
export const TOTP_PERIOD = 30;
/** Milliseconds a request may take, from sending it to the last byte of its answer. */
export const DEFAULT_TIMEOUT_MS = 15_000;

/** @type {Readonly<Record<number, string>>} */
export const NFC_EVENT_NAMES = Object.freeze({
  1: "card detected",
  2: "card processed",
  3: "card timeout",
  4: "card operation in progress",
  100: "card error",
});

/**
 * What went wrong, for the page to act on.
 * @typedef {"permission-denied" | "permission-prompt" | "not-running" | "origin-refused"
 *   | "engine-missing" | "plugin-error" | "engine-error" | "host-error" | "timeout"
 *   | "invalid-argument" | "reader-busy"} OvkErrorCode
 */

/**
 * The steps that give a site back the permission to reach this machine, in Chromium.
 * @type {readonly string[]}
 */
export const PERMISSION_RESET_STEPS = Object.freeze([
  "Click the site information icon at the left of the address bar.",
  "Open “Site settings”.",
  "Set the permission for the local network (also shown as “Apps on device” or “Local network access”) to “Allow”.",
  "Reload this page.",
]);

/**
 * A text to show the person at the page for each error code.
 * @type {Readonly<Record<OvkErrorCode, string>>}
 */
export const USER_MESSAGES = Object.freeze({
  "permission-denied":
    "Your browser blocks this site from reaching the security service on this computer. " +
    "Allow it in the site settings, then reload the page.",
  "permission-prompt":
    "Your browser asks whether this site may reach the security service on this computer. " +
    "Press the button again and choose “Allow”.",
  "not-running":
    "The security service is not running on this computer. Start it (or install it) and try again.",
  "origin-refused":
    "The security service on this computer does not accept this site. " +
    "Ask your administrator to add this site to its allowed sites.",
  "engine-missing":
    "The security service is running but cannot load its security engine. " +
    "Reinstall the engine or ask your administrator.",
  "plugin-error": "The security service could not complete the request.",
  "engine-error": "The security engine refused the request.",
  "host-error": "The security service gave an answer this page cannot read. Try again later.",
  "timeout":
    "The security service on this computer did not answer in time. Try again; " +
    "if this keeps happening, restart the service.",
  "invalid-argument": "This page sent a value the security service cannot take.",
  "reader-busy":
    "The card reader is in use by another page open in your browser. " +
    "Finish there or close that page, then try again.",
});

/**
 * The details an {@link OvkError} may carry.
 * @typedef {object} OvkErrorDetails
 * @property {number} [api] the operation number of the request that failed
 * @property {string} [pluginRetCode] the plug-in's verdict, as it came
 * @property {string} [fnRetCode] the engine's result, as it came
 * @property {number} [status] the HTTP status, when the host answered otherwise than 200
 * @property {string} [origin] the origin the host refused
 * @property {Record<string, string>} [answer] the whole answer of the plug-in
 * @property {unknown} [cause] the error underneath
 */

/** The one error type this module rejects with. */
export class OvkError extends Error {
  /**
   * @param {OvkErrorCode} code
   * @param {string} message what happened, for the page's author (logs, console)
   * @param {OvkErrorDetails} [details]
   */
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "OvkError";
    /** @type {OvkErrorCode} */
    this.code = code;
    /** @type {number | undefined} */
    this.api = details.api;
    /** @type {string | undefined} */
    this.pluginRetCode = details.pluginRetCode;
    /** @type {string | undefined} */
    this.fnRetCode = details.fnRetCode;
    /** @type {number | undefined} */
    this.status = details.status;
    /** @type {string | undefined} */
    this.origin = details.origin;
    /** @type {Record<string, string> | undefined} */
    this.answer = details.answer;
    /** What to show the person at the page. */
    this.userMessage = USER_MESSAGES[code];
    /** @type {readonly string[]} steps the person can take; empty when there are none */
    this.steps = code === "permission-denied" ? PERMISSION_RESET_STEPS : [];
  }
}

// ---- Bytes ------------------------------------------------------------------------------

/**
 * @param {string} text Base64
 * @returns {Uint8Array}
 */
export function bytesFromBase64(text) {
  const raw = atob(text || "");
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * @param {Uint8Array} bytes
 * @returns {string} Base64
 */
export function base64FromBytes(bytes) {
  let raw = "";
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw);
}

const base64FromText = (/** @type {string} */ text) => base64FromBytes(new TextEncoder().encode(text));
const textFromBase64 = (/** @type {string} */ text) => new TextDecoder().decode(bytesFromBase64(text));

// ---- Requests ---------------------------------------------------------------------------

// The plug-in reads request bodies with a reader of its own that cannot carry these: a
// value holding one would reach the engine changed, so it is refused here instead.
const UNCARRIABLE = /[",}\\\u0000-\u001f]/;
// JSON.stringify writes a lone surrogate as a \u escape, whose backslash that reader keeps.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
// Capacities are 16-bit on the wire.
const MAX_CAPACITY = 0xffff;

/** @param {string} text */
const wellFormed = (text) =>
  typeof text.isWellFormed === "function" ? text.isWellFormed() : !LONE_SURROGATE.test(text);

/**
 * @param {number} api
 * @param {Record<string, string>} params
 */
function checkParams(api, params) {
  for (const [key, value] of Object.entries(params)) {
    if (typeof value !== "string")
      throw new OvkError("invalid-argument", `API ${api}: ${key} must be a text, not ${typeof value}`, { api });
    if (UNCARRIABLE.test(value))
      throw new OvkError("invalid-argument",
        `API ${api}: ${key} cannot hold a double quote, a comma, "}", a backslash or a control character`, { api });
    if (!wellFormed(value))
      throw new OvkError("invalid-argument",
        `API ${api}: ${key} holds half of a surrogate pair, which is no character`, { api });
  }
}

// The token store files a token under its name as one path component.
const TOKEN_NAME_REFUSED = /[/\\:]/;

/**
 * What is wrong with a token name, or null when the engine can file a token under it: a
 * name is not empty, not "." or "..", and holds neither "/", "\\" nor ":" (nor what no
 * request can carry: a double quote, a comma, "}" or a control character).
 * @param {unknown} name
 * @returns {string | null}
 */
export function tokenNameProblem(name) {
  if (typeof name !== "string" || name === "") return "A token name is needed.";
  if (name === "." || name === "..") return `A token name cannot be "${name}".`;
  if (TOKEN_NAME_REFUSED.test(name) || UNCARRIABLE.test(name))
    return 'A token name cannot hold / \\ : , } " or a control character.';
  return null;
}

// What the engine takes as a seed: a TOTP secret in base32 as authenticator apps show it.
export const SEED_BYTES = Object.freeze({ min: 10, max: 64 });

/**
 * The number of bytes a base32 seed carries (RFC 4648, letters of either case; blanks, tabs
 * and "-" between groups and "=" padding at the end are allowed), or -1 when it is not
 * base32.
 * @param {unknown} seed
 * @returns {number}
 */
export function seedBytes(seed) {
  if (typeof seed !== "string") return -1;
  const symbols = seed.replace(/[ \t-]/g, "").replace(/=+$/, "");
  // 1, 3 or 6 symbols of a last group carry no whole byte: no encoder writes them.
  if (!/^[A-Za-z2-7]*$/.test(symbols) || [1, 3, 6].includes(symbols.length % 8)) return -1;
  return Math.floor((symbols.length * 5) / 8);
}

/**
 * What is wrong with a TOTP seed for provision(), or null when the engine can take it: a
 * sentence for the person who typed it. A page checks a seed with it before provisioning,
 * so that a mistyped seed is told apart from the engine's refusals.
 * @param {unknown} seed
 * @returns {string | null}
 */
export function seedProblem(seed) {
  const bytes = seedBytes(seed);
  if (typeof seed !== "string" || seed.trim() === "") return "A seed is needed.";
  if (bytes < 0) return "The seed is not base32 (letters A–Z and digits 2–7).";
  if (bytes < SEED_BYTES.min)
    return `The seed is too short: the engine takes ${SEED_BYTES.min} to ${SEED_BYTES.max} bytes (16 or more base32 characters).`;
  if (bytes > SEED_BYTES.max)
    return `The seed is too long: the engine takes at most ${SEED_BYTES.max} bytes (102 base32 characters).`;
  return null;
}

/**
 * @param {number} api
 * @param {unknown} name
 */
function checkTokenName(api, name) {
  const problem = tokenNameProblem(name);
  if (problem) throw new OvkError("invalid-argument", `API ${api}: ${problem}`, { api });
}

/**
 * Which state the browser's permission to reach loopback addresses is in: "granted",
 * "denied", "prompt", or "unknown" where the browser has no such permission.
 * @param {Permissions | undefined} permissions
 * @returns {Promise<string>}
 */
export async function loopbackPermission(permissions) {
  const status = await loopbackPermissionStatus(permissions);
  return status ? status.state : "unknown";
}

/**
 * @param {Permissions | undefined} permissions
 * @returns {Promise<PermissionStatus | undefined>} undefined where the browser has no such permission
 */
async function loopbackPermissionStatus(permissions) {
  if (!permissions || typeof permissions.query !== "function") return undefined;
  // The permission was renamed; older Chromium knows only the second name.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return await permissions.query(/** @type {PermissionDescriptor} */ ({ name }));
    } catch {
      // This browser does not know the name: try the next.
    }
  }
  return undefined;
}

// How long a request's clock may wait for the user to answer the permission prompt before
// it starts anyway: a page that needs no prompt (one on a loopback address itself) sees the
// permission as "prompt" too, and no answer ever comes for it.
const PROMPT_WAIT_MS = 120_000;

/**
 * Starts `start` once the browser's loopback permission is no longer to be asked: at once
 * unless it is "prompt", else when its state changes (the user answered the prompt that
 * holds the request) or after PROMPT_WAIT_MS. Returns what stops the waiting.
 * @param {Permissions | undefined} permissions
 * @param {() => void} start
 * @returns {Promise<() => void>}
 */
async function afterPermissionPrompt(permissions, start) {
  const status = await loopbackPermissionStatus(permissions);
  if (!status || status.state !== "prompt" || typeof status.addEventListener !== "function") {
    start();
    return () => {};
  }
  const onChange = () => {
    if (status.state !== "prompt") start();
  };
  status.addEventListener("change", onChange);
  const backstop = setTimeout(start, PROMPT_WAIT_MS);
  return () => {
    status.removeEventListener("change", onChange);
    clearTimeout(backstop);
  };
}

/**
 * A request that reached nothing: the browser's permission tells a block from a host that
 * is not there (both look the same to the page).
 * @param {unknown} cause
 * @param {Permissions | undefined} permissions
 * @param {number | undefined} api
 */
async function unreachable(cause, permissions, api) {
  const state = await loopbackPermission(permissions);
  const why = cause instanceof Error ? cause.message : String(cause);
  if (state === "denied")
    return new OvkError("permission-denied",
      `the browser does not let this page reach the loopback address (${why})`, { api, cause });
  if (state === "prompt")
    return new OvkError("permission-prompt",
      `the browser has not been allowed to let this page reach the loopback address; ` +
      `call again from a user gesture (${why})`, { api, cause });
  return new OvkError("not-running", `the host cannot be reached (${why})`, { api, cause });
}

/**
 * Reads the host's answer: the plug-in's JSON object, or the error it stands for.
 * @param {{status: number}} response
 * @param {string} text the body
 * @param {number | undefined} api
 * @returns {Record<string, string>}
 */
function readAnswer(response, text, api) {
  /** @type {any} */
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (response.status === 403 && body && body.error === "origin-not-allowed")
    throw new OvkError("origin-refused",
      `the host does not allow the origin ${body.origin}`, { api, status: 403, origin: String(body.origin) });
  // Another site's page holds the card events; the host does not say which.
  if (response.status === 409 && body && body.error === "reader-busy")
    throw new OvkError("reader-busy",
      `API ${api}: the card events are held by a page of another site while it is open`, { api, status: 409 });
  if (response.status !== 200) {
    const said = body && typeof body.msg === "string" ? body.msg : text.trim();
    throw new OvkError("host-error",
      `the host answered ${response.status}${said ? `: ${said}` : ""}`, { api, status: response.status });
  }
  if (!body || typeof body !== "object" || Array.isArray(body))
    throw new OvkError("host-error", "the host answered 200 with something other than a JSON object",
      { api, status: 200 });
  return body;
}

/**
 * Throws unless both codes say success.
 * @param {number} api
 * @param {Record<string, string>} answer
 */
function checked(api, answer) {
  const { pluginRetCode, fnRetCode } = answer;
  if (pluginRetCode !== "0")
    throw new OvkError("plugin-error", `API ${api}: pluginRetCode ${pluginRetCode}${answer.msg ? ` (${answer.msg})` : ""}`,
      { api, pluginRetCode, fnRetCode, answer });
  if (fnRetCode !== "0")
    throw new OvkError("engine-error", `API ${api}: the engine answered ${fnRetCode}`,
      { api, pluginRetCode, fnRetCode, answer });
  return answer;
}

/**
 * A capacity and the answer key that names the size needed when it was too small.
 * @typedef {[capacity: string, need: string]} Room
 */

/**
 * What a page is told when the engine asked for more room and the request goes again.
 * @typedef {object} RetryNote
 * @property {number} api
 * @property {Record<string, number>} needs the sizes asked for, under their answer keys
 */

/**
 * Options most operations take.
 * @typedef {object} CallOptions
 * @property {(note: RetryNote) => void} [onRetry] told before a request goes again with more room
 */

/**
 * The host's WAMP status, as {@link OvkClient.events} reports it.
 * @typedef {object} EventStatus
 * @property {"connecting" | "joined" | "subscribed" | "reconnecting" | "ended" | "refused"
 *   | "error" | "no-wamp" | "failed" | "closed"} state "failed" and "closed" are the last:
 *   "failed" when connecting again cannot help (the server does not speak WAMP, or the host
 *   found this client breaking the protocol)
 * @property {boolean} [rejoined] joined: a session after an earlier one (the host may have
 *   restarted; NFC events must then be enabled again)
 * @property {number} [session] joined: the session id
 * @property {number} [inSeconds] reconnecting: seconds until the next attempt
 * @property {string} [reason] ended, refused, error, failed: the WAMP reason or error, or what failed
 */

/**
 * One card event.
 * @typedef {object} NfcEvent
 * @property {string} event the event text as it came, "nfcevent:<code>"
 * @property {number} code the event code
 * @property {string} name what the code means ("card detected", ...), "unknown event" else
 * @property {Uint8Array} data the whole event block
 * @property {number} [sequence] byte 0 of the block, the engine's own (the simulated engine counts taps in it)
 * @property {number} [eventClass] byte 1
 * @property {number} [argument] bytes 5-6: the progress of code 4, the error of code 100
 * @property {{step: number, of: number}} [progress] code 4: bytes 5 and 6
 * @property {number} [error] code 100: the error code
 * @property {Uint8Array} [uid] code 1: the card's UID, when the block carries one
 */

// The block's fixed part: sequence, class, owner, code (2), argument (2).
const EVENT_HEADER_BYTES = 7;

/**
 * Reads the arguments of a WAMP EVENT of the host: ["nfcevent:<code>", "<Base64 block>"].
 * @param {unknown} args
 * @returns {NfcEvent | null} null when they are not a card event
 */
export function parseNfcEvent(args) {
  if (!Array.isArray(args) || typeof args[0] !== "string") return null;
  const match = /^nfcevent:(\d+)$/.exec(args[0]);
  if (!match) return null;
  let data;
  try {
    data = bytesFromBase64(typeof args[1] === "string" ? args[1] : "");
  } catch {
    return null;
  }
  const code = Number(match[1]);
  /** @type {NfcEvent} */
  const event = { event: args[0], code, name: NFC_EVENT_NAMES[code] || "unknown event", data };
  if (data.length >= EVENT_HEADER_BYTES) {
    event.sequence = data[0];
    event.eventClass = data[1];
    event.argument = (data[5] << 8) | data[6];
    if (code === 4) event.progress = { step: data[5], of: data[6] };
    if (code === 100) event.error = event.argument;
    if (code === 1 && data.length > EVENT_HEADER_BYTES) event.uid = data.slice(EVENT_HEADER_BYTES);
  }
  return event;
}

// ---- WAMP ------------------------------------------------------------------------------

const WAMP = { HELLO: 1, WELCOME: 2, ABORT: 3, GOODBYE: 6, ERROR: 8, SUBSCRIBE: 32, SUBSCRIBED: 33, EVENT: 36 };
const WAMP_SUBPROTOCOL = "wamp.2.json";
const WAMP_REALM = "ovk";
// After a session ends the next attempt waits this long, twice as long after each failure.
const RETRY_FIRST_S = 1;
const RETRY_MAX_S = 30;
const WS_OPEN = 1;
// The host aborts a session with this when its client broke the protocol: the next session
// would do the same.
const PROTOCOL_VIOLATION = "wamp.error.protocol_violation";

/** A running subscription to the card events; {@link EventStream.close} ends it. */
export class EventStream {
  /**
   * @param {string} url
   * @param {typeof WebSocket} WebSocketClass
   * @param {(event: NfcEvent) => void} onEvent
   * @param {{topic?: string, onStatus?: (status: EventStatus) => void}} options
   */
  constructor(url, WebSocketClass, onEvent, options) {
    this.url = url;
    this.WebSocketClass = WebSocketClass;
    this.onEvent = onEvent;
    this.topic = options.topic || NFC_TOPIC;
    this.onStatus = options.onStatus || (() => {});
    this.retryDelay = RETRY_FIRST_S;
    this.sessions = 0;
    this.nextRequest = 1;
    this.closed = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    this.timer = undefined;
    /** @type {WebSocket | undefined} */
    this.ws = undefined;
    this.open();
  }

  /** Ends the session and stops reconnecting. */
  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    if (this.ws) {
      this.send([WAMP.GOODBYE, {}, "wamp.close.close_realm"]);
      // A socket still connecting is given up as well.
      if (this.ws.readyState <= WS_OPEN) this.ws.close(1000);
    }
    this.status({ state: "closed" });
  }

  /** @param {EventStatus} status */
  status(status) {
    try {
      this.onStatus(status);
    } catch (e) {
      // A fault in the page's handler must not stop the reconnection.
      console.error("ovk: the onStatus handler threw", e);
    }
  }

  /**
   * Ends the stream for good: connecting again cannot help.
   * @param {string} reason
   */
  fail(reason) {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    if (this.ws && this.ws.readyState <= WS_OPEN) this.ws.close(1000);
    this.status({ state: "failed", reason });
  }

  open() {
    if (this.closed) return;
    this.status({ state: "connecting" });
    // The handler may have closed the stream.
    if (this.closed) return;
    let ws;
    try {
      ws = new this.WebSocketClass(this.url, [WAMP_SUBPROTOCOL]);
    } catch (e) {
      this.status({ state: "error", reason: e instanceof Error ? e.message : String(e) });
      this.reconnectLater();
      return;
    }
    this.ws = ws;
    let opened = false;
    let gone = false;
    // Some WebSockets (node's, some browsers') report a refused connection with an error
    // and no close; either one ends this socket, and only the first brings the next attempt.
    const lost = () => {
      if (gone) return;
      gone = true;
      if (this.ws === ws) this.reconnectLater();
    };
    ws.onopen = () => {
      opened = true;
      if (this.closed) {
        ws.close(1000);
        return;
      }
      if (ws.protocol !== WAMP_SUBPROTOCOL) {
        this.status({ state: "no-wamp" });
        this.fail(`the server at ${this.url} does not speak ${WAMP_SUBPROTOCOL}`);
        return;
      }
      this.send([WAMP.HELLO, WAMP_REALM, { roles: { subscriber: {} } }]);
    };
    ws.onmessage = (e) => this.receive(e.data);
    ws.onerror = () => {
      // Once open, the close that follows an error is what ends the socket.
      if (!opened) lost();
    };
    ws.onclose = lost;
  }

  reconnectLater() {
    if (this.closed) return;
    let remaining = this.retryDelay;
    this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_S);
    const tick = () => {
      if (this.closed) return;
      if (remaining <= 0) {
        this.open();
        return;
      }
      this.status({ state: "reconnecting", inSeconds: remaining });
      if (this.closed) return;
      remaining -= 1;
      this.timer = setTimeout(tick, 1000);
    };
    tick();
  }

  /** @param {unknown[]} message */
  send(message) {
    // A socket the host is closing takes nothing more.
    if (this.ws && this.ws.readyState === WS_OPEN) this.ws.send(JSON.stringify(message));
  }

  /** @param {unknown} text */
  receive(text) {
    let message;
    try {
      message = JSON.parse(String(text));
    } catch {
      this.status({ state: "error", reason: "the host sent a WAMP message that is not JSON" });
      return;
    }
    if (!Array.isArray(message)) return;
    switch (message[0]) {
      case WAMP.WELCOME:
        this.retryDelay = RETRY_FIRST_S;
        this.status({ state: "joined", session: message[1], rejoined: this.sessions++ > 0 });
        this.send([WAMP.SUBSCRIBE, this.nextRequest++, {}, this.topic]);
        break;
      case WAMP.SUBSCRIBED:
        this.status({ state: "subscribed" });
        break;
      case WAMP.EVENT: {
        const event = parseNfcEvent(message[4]);
        if (!event) {
          this.status({ state: "error", reason: `an event that is not a card event: ${JSON.stringify(message[4])}` });
          break;
        }
        try {
          this.onEvent(event);
        } catch (e) {
          console.error("ovk: the onEvent handler threw", e);
        }
        break;
      }
      case WAMP.ERROR:
        this.status({ state: "error", reason: String(message[4]) });
        break;
      case WAMP.ABORT:
        this.status({ state: "refused", reason: String(message[2]) });
        if (message[2] === PROTOCOL_VIOLATION) this.fail(`the host aborted the session: ${PROTOCOL_VIOLATION}`);
        // Else the close that follows brings the next attempt.
        break;
      case WAMP.GOODBYE:
        // The host ends the session: answer as the protocol asks, and the close that
        // follows brings the reconnection.
        this.send([WAMP.GOODBYE, {}, "wamp.close.goodbye_and_out"]);
        this.status({ state: "ended", reason: String(message[2]) });
        if (this.ws) this.ws.close(1000);
        break;
      default:
        break;
    }
  }
}

// ---- The client ------------------------------------------------------------------------

/**
 * What {@link connect} takes.
 * @typedef {object} ConnectOptions
 * @property {string} [base] the host, "http://127.0.0.1:8080" unless given; a page served
 *   by the host itself passes location.origin
 * @property {typeof fetch} [fetch] the fetch to use (tests; the global one else)
 * @property {typeof WebSocket} [WebSocket] the WebSocket class to use (the global one else)
 * @property {Permissions | null} [permissions] navigator.permissions unless given; null
 *   where the environment has none
 * @property {number} [timeout] milliseconds each request may take, DEFAULT_TIMEOUT_MS
 *   unless given, Infinity for no limit; a request the browser holds while it asks its
 *   user for the loopback permission starts its clock once the user has answered
 */

// setTimeout takes no longer delay.
const MAX_TIMER_MS = 2 ** 31 - 1;

/**
 * @param {unknown} timeout
 * @returns {number}
 */
function checkTimeout(timeout) {
  if (timeout === undefined) return DEFAULT_TIMEOUT_MS;
  if (timeout === Infinity || (typeof timeout === "number" && timeout > 0 && timeout <= MAX_TIMER_MS)) return timeout;
  throw new OvkError("invalid-argument",
    `the timeout must be a number of milliseconds from 1 to ${MAX_TIMER_MS}, or Infinity, not ${String(timeout)}`);
}

/** @param {number | undefined} api */
const engineMissing = (api) =>
  new OvkError("engine-missing",
    "the plug-in could not load the engine library (see FILELOCALE in its settings)", { api });

/** A connection to the host; {@link connect} makes one. */
export class OvkClient {
  /**
   * @param {string} base
   * @param {{fetch: typeof fetch, WebSocket?: typeof WebSocket, permissions?: Permissions}} io
   * @param {{timeout?: number}} [options]
   */
  constructor(base, io, options = {}) {
    /** The host's address, without a trailing "/". */
    this.base = base;
    this.io = io;
    /** Milliseconds each request may take. */
    this.timeout = checkTimeout(options.timeout);
    // Whether the host has answered this client once: the browser holds no later request
    // for the permission prompt.
    this.reached = false;
  }

  /**
   * One request and its answer, within the client's timeout.
   * @param {string} url
   * @param {RequestInit} init
   * @param {number | undefined} api
   * @returns {Promise<Record<string, string>>}
   */
  async exchange(url, init, api) {
    const controller = new AbortController();
    let timedOut = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    const start = () => {
      if (timer !== undefined || this.timeout === Infinity || controller.signal.aborted) return;
      timer = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, this.timeout);
    };
    const timeoutError = () => new OvkError("timeout",
      `the host did not answer within ${this.timeout / 1000} s`, { api });
    // The user may take long over the prompt; that time is not the host's.
    let stopWaiting = () => {};
    if (this.reached) start();
    else stopWaiting = await afterPermissionPrompt(this.io.permissions, start);
    try {
      let response;
      try {
        response = await this.io.fetch(url, { ...init, signal: controller.signal });
      } catch (e) {
        if (timedOut) throw timeoutError();
        throw await unreachable(e, this.io.permissions, api);
      }
      this.reached = true;
      let text;
      try {
        text = await response.text();
      } catch (e) {
        if (timedOut) throw timeoutError();
        // The host took the request and began to answer, so an operation may have run:
        // not-running would tell the page that nothing happened.
        throw new OvkError("host-error",
          `the host's answer broke off (${e instanceof Error ? e.message : String(e)})`,
          { api, status: response.status, cause: e });
      }
      return readAnswer(response, text, api);
    } finally {
      clearTimeout(timer);
      stopWaiting();
    }
  }

  /**
   * The health probe, which also loads the engine.
   * @returns {Promise<{alive: boolean, engineLoaded: boolean}>}
   */
  async health() {
    const answer = await this.exchange(`${this.base}/security/ovk/health`, {}, undefined);
    if (answer.alive !== "true") throw new OvkError("host-error", "the health probe's answer is not the plug-in's");
    return { alive: true, engineLoaded: answer.success === "true" };
  }

  /**
   * The health probe, rejecting with engine-missing unless the engine is loaded.
   * @returns {Promise<this>}
   */
  async check() {
    if (!(await this.health()).engineLoaded) throw engineMissing(undefined);
    return this;
  }

  /**
   * Sends one operation and resolves with the plug-in's answer as it came, whatever its
   * codes say; only answers that are not the plug-in's reject. An answer that the engine
   * is not loaded (pluginRetCode "10", as after a restart of the host) brings one health
   * probe, which loads it, and the same request once more; engine-missing if the probe
   * cannot load it.
   * @param {number} api
   * @param {Record<string, string>} params
   * @returns {Promise<Record<string, string>>}
   */
  async request(api, params = {}) {
    if (!Number.isInteger(api) || api < 0)
      throw new OvkError("invalid-argument", `the operation number must be a whole number, not ${api}`);
    checkParams(api, params);
    const send = () => this.exchange(`${this.base}/security/ovk/tpxdata?API=${api}`, {
      method: "POST",
      // text/plain keeps the request simple: no pre-flight round trip before each one.
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(params),
    }, api);
    const answer = await send();
    if (answer.pluginRetCode !== "10") return answer;
    // "10" is answered before the engine is called, so sending again cannot do anything twice.
    if (!(await this.health()).engineLoaded) throw engineMissing(api);
    return send();
  }

  /**
   * The 11-then-retry exchange: the request goes with no room first, and once more with
   * the room the engine asks for. Rejects unless the final answer is a success.
   * @param {number} api
   * @param {Record<string, string>} params
   * @param {Room[]} rooms
   * @param {CallOptions} [options]
   */
  async withRoom(api, params, rooms, options = {}) {
    const first = { ...params };
    for (const [capacity] of rooms) first[capacity] = "0";
    const answer = await this.request(api, first);
    if (answer.pluginRetCode !== "0" || answer.fnRetCode !== "11") return checked(api, answer);
    const again = { ...params };
    /** @type {Record<string, number>} */
    const needs = {};
    for (const [capacity, need] of rooms) {
      const size = answer[need];
      if (!/^\d+$/.test(size || "") || Number(size) > MAX_CAPACITY)
        throw new OvkError("engine-error",
          `API ${api}: the engine asked for more room, but ${need} is ${size === undefined ? "missing" : `"${size}"`}`,
          { api, pluginRetCode: answer.pluginRetCode, fnRetCode: answer.fnRetCode, answer });
      again[capacity] = size;
      needs[need] = Number(size);
    }
    if (options.onRetry) options.onRetry({ api, needs });
    // Only once: a second 11 is the engine's fault, not the page's.
    return checked(api, await this.request(api, again));
  }

  /**
   * The engine's version (API 11); the generation is its low byte. The host writes numbers
   * with six significant digits, from one million up in exponent form ("1.67782e+07"):
   * then the low byte is lost, and generation is null.
   * @returns {Promise<{version: number, generation: number | null, text: string}>}
   */
  async version() {
    const answer = checked(11, await this.request(11, {}));
    const text = String(answer.version);
    const version = Number(text);
    return { version, generation: /^\d+$/.test(text) ? version & 0xff : null, text };
  }

  /**
   * The capability record of an applet (API 10).
   * @param {{appname?: string, datatype?: number} & CallOptions} [options]
   * @returns {Promise<{data: Uint8Array}>}
   */
  async capabilities({ appname = OTP_APPLET, datatype = 1, ...options } = {}) {
    const answer = await this.withRoom(10, { appname, datatype: String(datatype) },
      [["expdatalen", "requiredDataLen"]], options);
    return { data: bytesFromBase64(answer.b64Data) };
  }

  /**
   * Installs an applet (API 12): a built-in one from its package beside the engine, any
   * other from the package bytes given.
   * @param {string} appname
   * @param {{packageData?: Uint8Array}} [options]
   * @returns {Promise<void>}
   */
  async install(appname, { packageData } = {}) {
    /** @type {Record<string, string>} */
    const params = { appname };
    if (packageData) params.b64installfile = base64FromBytes(packageData);
    checked(12, await this.request(12, params));
  }

  /**
   * Removes an applet (API 13).
   * @param {string} appname
   * @returns {Promise<void>}
   */
  async uninstall(appname) {
    checked(13, await this.request(13, { appname }));
  }

  /**
   * Provisions a TOTP seed: starts a session (API 2), reads the engine's hello (API 8),
   * sends the seed (API 7), reads the confirmation (API 8) and ends the session, filing
   * the sealed token under the name (API 3).
   * @param {{appname?: string, seed: string, name: string,
   *   onStep?: (step: ProvisionStep) => void}} options
   * @returns {Promise<{sessionHandle: string, name: string, token: Uint8Array}>}
   */
  async provision({ appname = OTP_APPLET, seed, name, onStep = () => {} }) {
    if (typeof seed !== "string" || !seed) throw new OvkError("invalid-argument", "a seed is needed");
    // Refused before the session starts rather than at its end.
    checkTokenName(3, name);
    checkParams(3, { appname, seed, enctokenfilename: name });
    /** @type {ProvisionStep["step"]} */
    let step = "start";
    /** @param {Omit<ProvisionStep, "step">} rest */
    const tell = (rest) => onStep({ step, ...rest });
    const onRetry = (/** @type {RetryNote} */ note) => tell({ phase: "retry", needs: note.needs });
    try {
      tell({ phase: "run" });
      const started = checked(2, await this.request(2, { appname }));
      const sessionhandle = started.sessionHandle;
      tell({ phase: "done", sessionHandle: sessionhandle });

      step = "hello";
      tell({ phase: "run" });
      const helloAnswer = await this.withRoom(8, { appname, sessionhandle }, [["expdatalen", "requiredDataLen"]], { onRetry });
      /** @type {any} */
      let hello;
      try {
        hello = JSON.parse(textFromBase64(helloAnswer.b64Data));
      } catch {
        hello = undefined;
      }
      if (!hello || hello.type !== "hello" || typeof hello.nonce !== "string")
        throw new OvkError("engine-error", "API 8: the engine's first message is not a hello", { api: 8 });
      tell({ phase: "done", nonce: hello.nonce });

      step = "seed";
      tell({ phase: "run" });
      const seedMessage = JSON.stringify({ svp: 1, type: "seed", nonce: hello.nonce, seed });
      checked(7, await this.request(7, { appname, sessionhandle, b64data: base64FromText(seedMessage) }));
      tell({ phase: "done" });

      step = "ready";
      tell({ phase: "run" });
      const readyAnswer = await this.withRoom(8, { appname, sessionhandle }, [["expdatalen", "requiredDataLen"]], { onRetry });
      let ready = "";
      try {
        ready = String(JSON.parse(textFromBase64(readyAnswer.b64Data)).type);
      } catch {
        ready = "(unreadable)";
      }
      tell({ phase: "done", message: ready });

      step = "end";
      tell({ phase: "run" });
      const ended = await this.withRoom(3, { appname, sessionhandle, enctokenfilename: name },
        [["expenctokenlen", "requiredEncTokenLen"]], { onRetry });
      const token = bytesFromBase64(ended.b64EncToken);
      tell({ phase: "done", tokenBytes: token.length });
      return { sessionHandle: sessionhandle, name, token };
    } catch (e) {
      tell({ phase: "fail" });
      throw e;
    }
  }

  /**
   * The one-time password of a filed token (API 15).
   * @param {{appname?: string, name: string} & CallOptions} options
   * @returns {Promise<{code: string, validFor: number, renewedToken: Uint8Array}>}
   */
  async otp({ appname = OTP_APPLET, name, ...options }) {
    checkTokenName(15, name);
    const answer = await this.withRoom(15,
      { appname, sessionhandle: "0", b64vendordata: "", enctokenfilename: name },
      [["expotplen", "requiredOTPDataLen"], ["expenctokenlen", "requiredEncTokenDataLen"]], options);
    return {
      code: textFromBase64(answer.b64Data),
      validFor: TOTP_PERIOD - (Math.floor(Date.now() / 1000) % TOTP_PERIOD),
      renewedToken: bytesFromBase64(answer.b64EncToken),
    };
  }

  /**
   * Sends data to an applet (API 5). With dataType SIMULATED_CARD_TAP the simulated engine
   * takes it as a card held to the reader.
   * @param {{appname: string, sessionHandle?: string, dataType: number, data?: Uint8Array}} options
   * @returns {Promise<void>}
   */
  async sendData({ appname, sessionHandle = "0", dataType, data = new Uint8Array(0) }) {
    checked(5, await this.request(5, {
      appname, sessionhandle: sessionHandle, datatype: String(dataType), b64data: base64FromBytes(data),
    }));
  }

  /**
   * Receives data from an applet (API 6).
   * @param {{appname: string, sessionHandle?: string, dataType: number} & CallOptions} options
   * @returns {Promise<{data: Uint8Array}>}
   */
  async receiveData({ appname, sessionHandle = "0", dataType, ...options }) {
    const answer = await this.withRoom(6, { appname, sessionhandle: sessionHandle, datatype: String(dataType) },
      [["expdatalen", "requiredDataLen"]], options);
    return { data: bytesFromBase64(answer.b64Data) };
  }

  /**
   * Enables the card events of an applet for this page (API 21); they arrive through
   * {@link OvkClient.events}. Rejects with `reader-busy` while a page of another site that
   * enabled them is open.
   * @param {string} [appname]
   * @returns {Promise<{nfcSessionId: string}>}
   */
  async enableNfc(appname = NFC_APPLET) {
    const answer = checked(21, await this.request(21, { appname }));
    return { nfcSessionId: answer.nfcSessionId || "" };
  }

  /**
   * Disables the card events of an applet (API 22); `reader-busy` as for enabling.
   * @param {string} [appname]
   * @returns {Promise<void>}
   */
  async disableNfc(appname = NFC_APPLET) {
    checked(22, await this.request(22, { appname }));
  }

  /**
   * Subscribes to the card events over the host's WAMP session. Whenever the session ends
   * it connects again by itself, after 1 s and twice as long after each failure (at most
   * 30 s).
   * @param {(event: NfcEvent) => void} onEvent
   * @param {{topic?: string, onStatus?: (status: EventStatus) => void}} [options]
   * @returns {EventStream}
   */
  events(onEvent, options = {}) {
    const WebSocketClass = this.io.WebSocket || globalThis.WebSocket;
    if (typeof WebSocketClass !== "function")
      throw new OvkError("invalid-argument", "this environment has no WebSocket; pass one to connect()");
    const url = new URL("/wamp", this.base);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    return new EventStream(url.href, WebSocketClass, onEvent, options);
  }
}

/**
 * A step of {@link OvkClient.provision}, as onStep is told of it.
 * @typedef {object} ProvisionStep
 * @property {"start" | "hello" | "seed" | "ready" | "end"} step
 * @property {"run" | "retry" | "done" | "fail"} phase
 * @property {Record<string, number>} [needs] retry: the sizes the engine asked for
 * @property {string} [sessionHandle] start, done
 * @property {string} [nonce] hello, done
 * @property {string} [message] ready, done: the type of the engine's message
 * @property {number} [tokenBytes] end, done: the sealed token's length
 */

/**
 * A client of the host that has not reached it yet: {@link OvkClient.check} (or any
 * operation) is the first request. Most pages call {@link connect} instead.
 * @param {ConnectOptions} [options]
 * @returns {OvkClient}
 */
export function createClient(options = {}) {
  const fetchFn = options.fetch || globalThis.fetch;
  if (typeof fetchFn !== "function") throw new OvkError("invalid-argument", "this environment has no fetch; pass one");
  let url;
  try {
    url = new URL(options.base || DEFAULT_BASE);
  } catch (e) {
    throw new OvkError("invalid-argument", `the base ${options.base} is not a URL`, { cause: e });
  }
  if (url.protocol !== "http:" && url.protocol !== "https:")
    throw new OvkError("invalid-argument", `the base ${options.base} is not an http or https URL`);
  const permissions = options.permissions === null ? undefined
    : options.permissions || (typeof navigator === "object" && navigator ? navigator.permissions : undefined);
  return new OvkClient(url.origin, {
    // Called as a plain function: a browser's fetch refuses to run with another `this`.
    fetch: (input, init) => fetchFn(input, init),
    WebSocket: options.WebSocket,
    permissions,
  }, { timeout: options.timeout });
}

/**
 * Reaches the host: probes its health (which loads the engine), and when nothing answers
 * asks the browser's loopback permission why, then resolves with a client. Rejects with an
 * {@link OvkError} whose code says what to do: permission-denied, permission-prompt,
 * not-running, origin-refused, engine-missing, timeout.
 * @param {ConnectOptions} [options]
 * @returns {Promise<OvkClient>}
 */
export async function connect(options = {}) {
  return createClient(options).check();
}
