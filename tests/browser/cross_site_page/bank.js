// What a bank's page does with ovk.js, driven by the cross-site browser test. The host's
// address comes in the query (?host=http://127.0.0.1:PORT). Every action resolves with a
// plain object, an OvkError as {error: {code, ...}}, so the test can say what went wrong.
import { connect, OvkError, OTP_APPLET, NFC_APPLET, SIMULATED_CARD_TAP } from "./ovk.js";

const base = new URLSearchParams(location.search).get("host");
const EVENT_WAIT_MS = 10_000;
let client = null;

function plain(e) {
  if (e instanceof OvkError)
    return { code: e.code, message: e.message, userMessage: e.userMessage, steps: [...e.steps],
      origin: e.origin, pluginRetCode: e.pluginRetCode, fnRetCode: e.fnRetCode, api: e.api };
  return { code: "page-fault", message: String(e && e.stack ? e.stack : e) };
}

async function settle(work) {
  try {
    return { value: await work() };
  } catch (e) {
    return { error: plain(e) };
  }
}

// What a page shows its user when connecting fails: the message and the steps to take.
function show(error) {
  document.getElementById("message").textContent = error ? error.userMessage : "Connected.";
  const list = document.getElementById("steps");
  list.replaceChildren(...(error ? error.steps : []).map((text) => {
    const li = document.createElement("li");
    li.textContent = text;
    return li;
  }));
}

async function connectAndShow() {
  const outcome = await settle(async () => {
    client = await connect({ base });
    return client.base;
  });
  show(outcome.error);
  return outcome;
}

// What the last click on Connect came to, for the test that clicks it.
let clicked = null;
document.getElementById("connect").addEventListener("click", () => {
  clicked = connectAndShow();
});

// Waits for the events of one card tap, taking the subscription from `subscribed`.
function collectEvents(count) {
  const events = [];
  let stream;
  const subscribed = new Promise((resolve, reject) => {
    stream = client.events((event) => events.push(event), {
      onStatus: (status) => {
        if (status.state === "subscribed") resolve();
        if (status.state === "refused" || status.state === "error") reject(new Error(`WAMP: ${status.reason}`));
      },
    });
  });
  const all = new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (events.length >= count) return resolve(events);
      if (Date.now() - started > EVENT_WAIT_MS) return reject(new Error(`${events.length} events within ${EVENT_WAIT_MS} ms`));
      setTimeout(poll, 50);
    };
    poll();
  });
  return { subscribed, all, stream };
}

window.bank = {
  connect: connectAndShow,
  clicked: () => clicked,

  // The whole flow through ovk.js: version, install, provisioning, a code, three events.
  flow: (seed, name) => settle(async () => {
    const version = await client.version();
    await client.install(OTP_APPLET);
    await client.install(NFC_APPLET);
    const events = collectEvents(3);
    await events.subscribed;
    const provisioned = await client.provision({ seed, name });
    const before = Math.floor(Date.now() / 1000);
    const otp = await client.otp({ name });
    const after = Math.floor(Date.now() / 1000);
    await client.enableNfc();
    await client.sendData({ appname: NFC_APPLET, dataType: SIMULATED_CARD_TAP });
    const received = await events.all;
    events.stream.close();
    return {
      version, tokenBytes: provisioned.token.length, code: otp.code, before, after,
      events: received.map((e) => ({ code: e.code, name: e.name })),
    };
  }),

  // A request as a page author writes it first: the body as application/json.
  jsonFetch: () => settle(async () => {
    const response = await fetch(`${base}/security/ovk/tpxdata?API=11`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
    });
    return { status: response.status, body: await response.json() };
  }),
};
