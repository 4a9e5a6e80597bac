// A bank's page on a site of its own, as page authors have it: a static server of this test
// on another loopback port serves the page and its own copy of ovk.js, and Chromium treats
// that origin as public (--ip-address-space-overrides), so reaching the host on 127.0.0.1
// needs the browser's loopback permission. Cases, each in a browser context of its own:
// - without the permission connect() rejects with permission-denied, the page shows the
//   steps to allow it, and nothing reaches the host;
// - with it, connect() from a click on the page's button, then the whole flow through
//   ovk.js (version, install, provisioning with a seed, a code equal to oathtool's, three
//   card-tap events over WAMP), and a fetch with Content-Type: application/json works;
// - the same page from an origin not on the host's allow-list gets origin-refused;
// - with the host stopped, not-running.
//
// Environment: OVKHOST, OVK_PLUGIN, OVK_ENGINE_DIR, OVK_WEB_ROOT (for web/ovk.js),
// OVK_CROSS_SITE_PAGE (the page's directory); OVK_CHROMIUM names the browser.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { need, launchChromium, hostEnvironment, startHost, stopHost } from "./browser_support.mjs";

const OVERALL_TIMEOUT_MS = 150_000;
// RFC 6238's SHA-1 seed, "12345678901234567890".
const SEED = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The name Playwright grants the loopback permission under in this Chromium.
const LOOPBACK_PERMISSION = "local-network-access";

const results = [];
const hosts = [];

async function check(name, body) {
  try {
    await body();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push(false);
    console.log(`not ok - ${name}\n    ${String(e.stack || e).replace(/\n/g, "\n    ")}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const show = (value) => JSON.stringify(value);

// The bank's site: its page and its own copy of ovk.js, read afresh at each request.
function startSite() {
  const files = {
    "/": [path.join(need("OVK_CROSS_SITE_PAGE"), "index.html"), "text/html; charset=utf-8"],
    "/bank.js": [path.join(need("OVK_CROSS_SITE_PAGE"), "bank.js"), "text/javascript; charset=utf-8"],
    "/ovk.js": [path.join(need("OVK_WEB_ROOT"), "ovk.js"), "text/javascript; charset=utf-8"],
  };
  const server = createServer((request, response) => {
    const file = files[new URL(request.url, "http://site").pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": file[1], "Cache-Control": "no-store" });
    response.end(readFileSync(file[0]));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () =>
      resolve({ server, port: server.address().port, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// A page of the site in a fresh context, the loopback permission granted or not.
async function openBank(browser, site, hostBase, grant) {
  const context = await browser.newContext();
  if (grant) await context.grantPermissions([LOOPBACK_PERMISSION], { origin: site.origin });
  const page = await context.newPage();
  const faults = [];
  page.on("pageerror", (e) => faults.push(e.message));
  await page.goto(`${site.origin}/?host=${encodeURIComponent(hostBase)}`);
  await page.waitForFunction(() => window.bank !== undefined);
  const call = (method, ...args) => page.evaluate(([m, a]) => window.bank[m](...a), [method, args]);
  const close = async () => {
    await context.close();
    expect(faults.length === 0, `page errors: ${faults.join("; ")}`);
  };
  return { page, call, close };
}

function expectError(outcome, code, what) {
  expect(outcome.error, `${what}: resolved with ${show(outcome.value)}, expected ${code}`);
  expect(outcome.error.code === code, `${what}: ${show(outcome.error)}, expected ${code}`);
  return outcome.error;
}

function expectValue(outcome, what) {
  expect(!outcome.error, `${what}: ${show(outcome.error)}`);
  return outcome.value;
}

function oathtool(unixTime) {
  return execFileSync("oathtool", ["--totp", "-b", "-N", `@${unixTime}`, SEED], { encoding: "utf8" }).trim();
}

const accessLines = (output) => output.split("\n").filter((line) => line.includes('"GET ') || line.includes('"POST '));

async function run() {
  const workDir = mkdtempSync(path.join(tmpdir(), "ovk-cross-site-"));
  const sites = [];
  let browser;
  try {
    const allowed = await startSite();
    sites.push(allowed);
    const refused = await startSite();
    sites.push(refused);
    const started = startHost({
      env: hostEnvironment(workDir),
      webRoot: need("OVK_WEB_ROOT"),
      args: ["--allow-origin", allowed.origin],
    });
    hosts.push(started);
    const hostBase = await started.ready;
    // Both sites count as public, so the host on 127.0.0.1 is a loopback address to them.
    browser = await launchChromium([
      `--ip-address-space-overrides=127.0.0.1:${allowed.port}=public,127.0.0.1:${refused.port}=public`,
    ]);

    await check("without the loopback permission connect() is permission-denied and the page shows the steps", async () => {
      const before = accessLines(started.output()).length;
      const bank = await openBank(browser, allowed, hostBase, false);
      const error = expectError(await bank.call("connect"), "permission-denied", "connect");
      expect(error.steps.length > 0, "no steps to allow the permission");
      const shown = await bank.page.$$eval("#steps li", (items) => items.map((li) => li.textContent));
      expect(show(shown) === show(error.steps), `the page shows the steps ${show(shown)}`);
      const message = await bank.page.textContent("#message");
      expect(message === error.userMessage, `the page shows "${message}"`);
      await bank.close();
      const reached = accessLines(started.output()).slice(before);
      expect(reached.length === 0, `requests reached the host: ${reached.join("\n")}`);
    });

    await check("with the permission the whole flow runs from the bank's page through ovk.js", async () => {
      const bank = await openBank(browser, allowed, hostBase, true);
      // From a click, as page authors are told to.
      await bank.page.click("#connect");
      const clicked = await bank.page.evaluate(() => window.bank.clicked());
      expect(expectValue(clicked, "connect") === hostBase, "connect: another base");
      const message = await bank.page.textContent("#message");
      expect(message === "Connected.", `the page shows "${message}"`);
      const flow = expectValue(await bank.call("flow", SEED, "bank-token"), "flow");
      expect(flow.version.generation === 2, `version ${show(flow.version)}`);
      expect(flow.tokenBytes > 0, "no token");
      const codes = new Set();
      // A window boundary may fall between the request and the reading.
      for (let t = flow.before; t <= flow.after + 1; t++) codes.add(oathtool(t));
      expect(codes.has(flow.code), `the code ${flow.code}; oathtool gives ${[...codes].join(" or ")}`);
      const events = flow.events.map((e) => e.code).join(",");
      expect(events === "1,4,2", `events ${events}, not 1,4,2`);
      console.log(`    code ${flow.code} matches oathtool; events ${flow.events.map((e) => e.name).join(", ")}`);
      await bank.close();
    });

    await check("a fetch with Content-Type: application/json from the bank's page works", async () => {
      const bank = await openBank(browser, allowed, hostBase, true);
      const answer = expectValue(await bank.call("jsonFetch"), "fetch");
      expect(answer.status === 200 && answer.body.pluginRetCode === "0", `answer ${show(answer)}`);
      await bank.close();
    });

    await check("the same page from an origin not on the allow-list gets origin-refused", async () => {
      const bank = await openBank(browser, refused, hostBase, true);
      const error = expectError(await bank.call("connect"), "origin-refused", "connect");
      expect(error.origin === refused.origin, `the refused origin is ${error.origin}`);
      await bank.close();
    });

    await stopHost(started.host);
    await check("with the host stopped connect() is not-running", async () => {
      const bank = await openBank(browser, allowed, hostBase, true);
      expectError(await bank.call("connect"), "not-running", "connect");
      await bank.close();
    });
  } catch (e) {
    results.push(false);
    console.error(e.stack || e);
    if (hosts[0]) console.error(`--- ovkhost output ---\n${hosts[0].output().slice(-4000)}`);
  } finally {
    if (browser) await browser.close();
    for (const h of hosts) await stopHost(h.host);
    for (const site of sites) await new Promise((resolve) => site.server.close(resolve));
    rmSync(workDir, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  console.error(`the cross-site test did not finish within ${OVERALL_TIMEOUT_MS / 1000} s`);
  for (const h of hosts) h.host.kill("SIGKILL");
  process.exit(1);
}, OVERALL_TIMEOUT_MS);

await run();
clearTimeout(deadline);
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exitCode = failed || results.length === 0 ? 1 : 0;
