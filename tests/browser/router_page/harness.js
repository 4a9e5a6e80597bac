// What the router test does inside the page: named Autobahn|JS sessions to the host that
// served this page, each keeping the events it received and how it closed. Every action
// answers a plain object, and one that the host never answers reports "pending" after a
// time limit instead of hanging, so the test can say which case went wrong.
"use strict";

const REPLY_TIMEOUT_MS = 3000;

function describe(error) {
  if (error instanceof autobahn.Error) return { error: error.error, args: error.args };
  return { error: String(error && error.message ? error.message : error) };
}

// Resolves with {state: "resolved", value} | {state: "rejected", error} | {state: "pending"}.
function settle(promise, ms = REPLY_TIMEOUT_MS) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ state: "pending" }), ms);
    Promise.resolve(promise).then(
      (value) => {
        clearTimeout(timer);
        resolve({ state: "resolved", value });
      },
      (error) => {
        clearTimeout(timer);
        resolve({ state: "rejected", error: describe(error) });
      });
  });
}

// Runs fn and settles what it returns; an exception thrown at once counts as a rejection.
function attempt(fn, ms) {
  try {
    return settle(fn(), ms);
  } catch (e) {
    return Promise.resolve({ state: "rejected", error: describe(e) });
  }
}

const sessions = new Map();

function entry(name) {
  const found = sessions.get(name);
  if (!found) throw new Error(`no session named ${name}`);
  return found;
}

function session(name) {
  const { session } = entry(name);
  if (!session || !session.isOpen) throw new Error(`session ${name} is not open`);
  return session;
}

window.harness = {
  // Joins a new session over Autobahn|JS's serializer for serialization ("json" or
  // "msgpack"); resolves with {state: "resolved"} once it is open.
  open(name, serialization = "json") {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const serializers = { json: autobahn.serializer.JSONSerializer, msgpack: autobahn.serializer.MsgpackSerializer };
    // No retries: a session the host ends must stay ended for the test to see it.
    const connection = new autobahn.Connection({
      url: `${scheme}//${location.host}/wamp`,
      realm: "ovk",
      max_retries: 0,
      retry_if_unreachable: false,
      serializers: [new serializers[serialization]()],
    });
    const record = { connection, session: null, events: [], closes: [] };
    sessions.set(name, record);
    const opened = new Promise((resolve, reject) => {
      connection.onopen = (s) => {
        record.session = s;
        resolve();
      };
      connection.onclose = (reason, details) => {
        record.closes.push({ reason, detail: details.reason, message: details.message });
        reject(new Error(`closed before it opened: ${reason} ${details.reason || ""}`));
        return true;
      };
    });
    connection.open();
    return settle(opened);
  },

  subscribe(name, topic) {
    const record = entry(name);
    return attempt(async () => {
      const subscription = await session(name).subscribe(topic, (args) => {
        record.events.push(String(args[0]).replace(/^nfcevent:/, ""));
      });
      return subscription.id;
    });
  },

  call(name, procedure, args, kwargs) {
    return attempt(() => session(name).call(procedure, args, kwargs));
  },

  publish(name, topic, args, options) {
    return attempt(() => session(name).publish(topic, args, {}, options));
  },

  register(name, procedure) {
    return attempt(() => session(name).register(procedure, () => "never called"));
  },

  // Unsubscribes a subscription id the router never handed out. Autobahn|JS only sends
  // UNSUBSCRIBE for a subscription it holds, so one is entered as its subscribe would.
  unsubscribeUnknown(name, id) {
    return attempt(() => {
      const s = session(name);
      const ghost = new autobahn.Subscription("ovk.nfc", () => {}, {}, s, id);
      s._subscriptions[id] = [ghost];
      return s.unsubscribe(ghost);
    });
  },

  // Leaves with GOODBYE; resolves once the connection has closed.
  leave(name) {
    const record = entry(name);
    const before = record.closes.length;
    return attempt(() => {
      record.connection.close();
      return new Promise((resolve) => {
        const poll = setInterval(() => {
          if (record.closes.length > before) {
            clearInterval(poll);
            resolve(record.closes[before]);
          }
        }, 20);
      });
    });
  },

  // What the test reads: is the session open, the events received, how it closed, the
  // subprotocol the host chose.
  state(name) {
    const { connection, session, events, closes } = entry(name);
    const protocol = connection.transport ? connection.transport.info.protocol : null;
    return { open: Boolean(session && session.isOpen), events: [...events], closes: [...closes], protocol };
  },

  clearEvents() {
    for (const record of sessions.values()) record.events.length = 0;
  },

  // One engine operation, with this page's origin.
  async tpx(api, params) {
    const response = await fetch(`/security/ovk/tpxdata?API=${api}`, {
      method: "POST",
      body: JSON.stringify(params),
    });
    return { status: response.status, body: await response.text() };
  },

  async health() {
    const response = await fetch("/security/ovk/health");
    return { status: response.status, body: await response.text() };
  },
};
