// Records the answers the client module's unit tests replay: ovkhost with the built plug-in
// and the simulated engine answers each request below, and the HTTP and WAMP exchanges are
// written to fixtures/ as they came. The requests are written out here by hand, as the
// documentation shows them, so that the answers do not depend on the client under test.
//
// Run by hand after a change of what the host answers:
//   OVKHOST=build/host/ovkhost OVK_PLUGIN=build/libovkplug.so \
//   OVK_ENGINE_DIR=build/engines/full node --experimental-websocket tests/web/record_fixtures.mjs
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE = "https://bank.example";
const REFUSED = "https://other.example";
const OTP = "C41A0B7E93D24F58A6E1B3C07D952F1A";
const NFC = "a7c20f94b31e4d58816f2e09cd47b3a2";
const SEED = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

function need(name) {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
}

const work = mkdtempSync(path.join(tmpdir(), "ovk-record-"));
const settingsFile = path.join(work, "settings.json");
const settings = (engineDir) => writeFileSync(settingsFile, JSON.stringify({
  FILELOCALE: engineDir, InstallDir: path.join(work, "keystead") + "/",
}));
// First an engine directory without an engine: the host answers as it does then.
settings(path.join(work, "no-engine") + "/");
const host = spawn(need("OVKHOST"), ["--plugin", need("OVK_PLUGIN"), "--listen", "127.0.0.1:0",
  "--allow-origin", PAGE], {
  env: { ...process.env, OVK_SETTINGS: settingsFile, TPXSIM_STATE_DIR: path.join(work, "sim") },
  stdio: ["ignore", "pipe", "inherit"],
});
const base = await new Promise((resolve, reject) => {
  let out = "";
  host.stdout.setEncoding("utf8").on("data", (chunk) => {
    out += chunk;
    const m = /listening on (http:\/\/\S+)/.exec(out);
    if (m) resolve(m[1]);
  });
  host.on("exit", (code) => reject(new Error(`ovkhost ended with ${code}`)));
});

const exchanges = {};
async function record(fixture, name, api, body, origin = PAGE) {
  const url = api === undefined ? "/security/ovk/health" : `/security/ovk/tpxdata?API=${api}`;
  const headers = origin ? { Origin: origin } : {};
  const init = api === undefined ? { headers }
    : { method: "POST", headers: { ...headers, "Content-Type": "text/plain" }, body: JSON.stringify(body) };
  const response = await fetch(base + url, init);
  const text = await response.text();
  const entry = {
    name,
    request: { api: api ?? null, body: body ?? null },
    response: {
      status: response.status,
      contentType: response.headers.get("content-type"),
      allowOrigin: response.headers.get("access-control-allow-origin"),
      body: text,
    },
  };
  (exchanges[fixture] ||= []).push(entry);
  return JSON.parse(text);
}

await record("errors", "API 11 before the engine is loaded", 11, {});
await record("errors", "health, no engine in FILELOCALE", undefined);
settings(need("OVK_ENGINE_DIR").replace(/\/?$/, "/"));
await record("errors", "health from a page not on the allow-list", undefined, undefined, REFUSED);
await record("errors", "health", undefined);
await record("errors", "API 15 for a token that is not filed", 15,
  { appname: OTP, sessionhandle: "0", b64vendordata: "", enctokenfilename: "no-such-token", expotplen: "0", expenctokenlen: "0" });
await record("errors", "API 7 with a session this page did not start", 7,
  { appname: OTP, sessionhandle: "12345", b64data: "" });
await record("errors", "API 5 card tap before NFC events were enabled", 5,
  { appname: NFC, sessionhandle: "0", datatype: "32513", b64data: "" });
await record("errors", "API 14, an operation that does not exist", 14, {});

await record("operations", "API 11 version", 11, {});
await record("operations", "API 10 capabilities, no room", 10, { appname: OTP, datatype: "1", expdatalen: "0" });
const caps = exchanges.operations.at(-1);
await record("operations", "API 10 capabilities, the room asked for", 10,
  { appname: OTP, datatype: "1", expdatalen: JSON.parse(caps.response.body).requiredDataLen });
await record("operations", "API 12 install the OTP applet", 12, { appname: OTP });
const receiveShort = await record("operations", "API 6 receive data, no room", 6,
  { appname: OTP, sessionhandle: "0", datatype: "1", expdatalen: "0" });
await record("operations", "API 6 receive data, the room asked for", 6,
  { appname: OTP, sessionhandle: "0", datatype: "1", expdatalen: receiveShort.requiredDataLen });

const started = await record("provisioning", "API 2 start", 2, { appname: OTP });
const session = started.sessionHandle;
const helloShort = await record("provisioning", "API 8 hello, no room", 8, { appname: OTP, sessionhandle: session, expdatalen: "0" });
const hello = await record("provisioning", "API 8 hello, the room asked for", 8,
  { appname: OTP, sessionhandle: session, expdatalen: helloShort.requiredDataLen });
const nonce = JSON.parse(Buffer.from(hello.b64Data, "base64").toString()).nonce;
const seedMessage = Buffer.from(JSON.stringify({ svp: 1, type: "seed", nonce, seed: SEED })).toString("base64");
await record("provisioning", "API 7 the seed", 7, { appname: OTP, sessionhandle: session, b64data: seedMessage });
const readyShort = await record("provisioning", "API 8 ready, no room", 8, { appname: OTP, sessionhandle: session, expdatalen: "0" });
await record("provisioning", "API 8 ready, the room asked for", 8,
  { appname: OTP, sessionhandle: session, expdatalen: readyShort.requiredDataLen });
const endShort = await record("provisioning", "API 3 end, no room", 3,
  { appname: OTP, sessionhandle: session, enctokenfilename: "t", expenctokenlen: "0" });
await record("provisioning", "API 3 end, the room asked for", 3,
  { appname: OTP, sessionhandle: session, enctokenfilename: "t", expenctokenlen: endShort.requiredEncTokenLen });
const otpShort = await record("provisioning", "API 15 one-time password, no room", 15,
  { appname: OTP, sessionhandle: "0", b64vendordata: "", enctokenfilename: "t", expotplen: "0", expenctokenlen: "0" });
await record("provisioning", "API 15 one-time password, the room asked for", 15,
  { appname: OTP, sessionhandle: "0", b64vendordata: "", enctokenfilename: "t",
    expotplen: otpShort.requiredOTPDataLen, expenctokenlen: otpShort.requiredEncTokenDataLen });
await record("provisioning", "API 3 end again: the session is gone", 3,
  { appname: OTP, sessionhandle: session, enctokenfilename: "t", expenctokenlen: endShort.requiredEncTokenLen });
await record("operations", "API 13 uninstall the OTP applet", 13, { appname: OTP });

// The WAMP session: what the host sends a subscriber around one card tap and a stop.
const frames = [];
const ws = new WebSocket(`${base.replace(/^http/, "ws")}/wamp`, ["wamp.2.json"]);
const received = (count) => new Promise((resolve) => {
  const check = () => (frames.filter((f) => f.from === "host").length >= count ? resolve() : setTimeout(check, 20));
  check();
});
ws.onmessage = (e) => frames.push({ from: "host", text: String(e.data) });
const send = (message) => {
  frames.push({ from: "page", text: JSON.stringify(message) });
  ws.send(JSON.stringify(message));
};
await new Promise((resolve) => { ws.onopen = resolve; });
send([1, "ovk", { roles: { subscriber: {} } }]);
await received(1);
send([32, 1, {}, "ovk.nfc"]);
await received(2);
// Events go to the sessions of the origin that enabled them: this socket sends none.
await record("events", "API 21 enable NFC events, without Origin", 21, { appname: NFC }, null);
await record("events", "API 5 card tap, without Origin", 5, { appname: NFC, sessionhandle: "0", datatype: "32513", b64data: "" }, null);
await received(5);
// While that session is open the events stay its caller's: another origin's page is refused.
await record("errors", "API 21 while a page of another site holds the card events", 21, { appname: NFC });
await record("errors", "API 22 while a page of another site holds the card events", 22, { appname: NFC });
await record("events", "API 22 disable NFC events, without Origin", 22, { appname: NFC }, null);
host.kill("SIGTERM");
await received(6);
await new Promise((resolve) => host.on("exit", resolve));
rmSync(work, { recursive: true, force: true });

for (const [fixture, list] of Object.entries(exchanges))
  writeFileSync(path.join(here, "fixtures", `${fixture}.json`), JSON.stringify(list, null, 2) + "\n");
writeFileSync(path.join(here, "fixtures", "wamp.json"), JSON.stringify(frames, null, 2) + "\n");
console.log(`recorded ${Object.values(exchanges).flat().length} answers and ${frames.length} WAMP messages`);
