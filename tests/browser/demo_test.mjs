// The demo page in a real browser against the real host: ovkhost with the built plug-in
// and the simulated engine serves web/; Chromium provisions a known seed, reads the code
// the page shows and compares it with oathtool's, taps a simulated card and waits for
// the three NFC events. Between provisioning and the code, a page of another site (served
// by a second local server on http://localhost:PORT, cross-site to http://127.0.0.1)
// points an <img> and a no-cors fetch at the engine: the host must refuse both (403 in its
// access log) without the plug-in seeing them. Once for each engine generation; a
// screenshot of the page is kept as the test's artifact.
//
// Environment: OVKHOST, OVK_PLUGIN, OVK_ENGINE_DIR, OVK_WEB_ROOT, OVK_ARTIFACT_DIR;
// OVK_CHROMIUM names the browser, else chromium (or chromium-browser) is found on PATH.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { need, launchChromium, hostEnvironment, startHost, stopHost } from "./browser_support.mjs";

// RFC 6238's SHA-1 seed, "12345678901234567890".
const SEED = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const TOKEN_NAME = "browser-test";
const OVERALL_TIMEOUT_MS = 180_000;
const STEP_TIMEOUT_MS = 20_000;

function oathtool(seed, unixTime) {
  return execFileSync("oathtool", ["--totp", "-b", "-N", `@${unixTime}`, seed], {
    encoding: "utf8",
  }).trim();
}

// ovkhost on a free loopback port serving the demo page.
function startDemoHost(workDir, generation) {
  const env = hostEnvironment(workDir, { TPXSIM_GENERATION: String(generation) },
    // The plug-in logs each operation it runs: the foreign page's must not appear.
    { OvkPluginLogLevel: 1 });
  return startHost({ env, webRoot: need("OVK_WEB_ROOT") });
}

async function expectText(page, selector, pattern, what) {
  try {
    await page.waitForFunction(
      ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent || ""),
      [selector, pattern.source], { timeout: STEP_TIMEOUT_MS });
  } catch (e) {
    const actual = await page.textContent(selector).catch(() => "(none)");
    throw new Error(`${what}: ${selector} shows "${actual}", not ${pattern}`);
  }
}

let hostProcess = null;

// A page of another site: an <img> and a no-cors fetch of the engine's stop operation,
// the requests any web site can make a browser send without an Origin.
function foreignPage(hostBase) {
  const target = `${hostBase}/security/ovk/tpxdata?API=1`;
  return `<!doctype html><meta charset="utf-8"><title>another site</title>
<img id="probe" alt="" src="${target}">
<script>
  window.probed = Promise.all([
    new Promise((resolve) => {
      const img = document.getElementById("probe");
      if (img.complete) resolve(img.naturalWidth ? "loaded" : "refused");
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("refused");
    }),
    fetch(${JSON.stringify(target)}, { mode: "no-cors" }).then(() => "answered", (e) => "failed: " + e.message),
  ]);
</script>`;
}

// Serves the foreign page on 127.0.0.1; resolves with the server and its port.
function startForeignSite(hostBase) {
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    response.end(foreignPage(hostBase));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port }));
  });
}

function count(text, needle) {
  return text.split(needle).length - 1;
}

async function waitFor(condition, what) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${STEP_TIMEOUT_MS / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The foreign page's two requests reach the host and are refused there: two 403 lines in
// the access log, no "Deinit" from the plug-in, and none of them answered by the plug-in.
async function foreignSiteIsRefused(browser, hostBase, output) {
  const site = await startForeignSite(hostBase);
  try {
    const line = '"GET /security/ovk/tpxdata?API=1" ';
    const before = count(output(), line);
    const refusedBefore = count(output(), line + "403 ");
    const page = await browser.newPage();
    // localhost and 127.0.0.1 are different sites to the browser.
    await page.goto(`http://localhost:${site.port}/`);
    const outcomes = await page.evaluate(() => window.probed);
    await page.close();
    await waitFor(() => count(output(), line) >= before + 2, "the <img> and the fetch in the access log");
    if (count(output(), line + "403 ") - refusedBefore !== count(output(), line) - before)
      throw new Error("a request of the other site was answered otherwise than with 403");
    if (output().includes("Deinit"))
      throw new Error("the plug-in stopped the engine for the other site's request");
    console.log(`another site's <img> and no-cors fetch: refused with 403 (${outcomes.join(", ")})`);
  } finally {
    await new Promise((resolve) => site.server.close(resolve));
  }
}

async function run(generation) {
  const artifacts = need("OVK_ARTIFACT_DIR");
  mkdirSync(artifacts, { recursive: true });
  const workDir = mkdtempSync(path.join(tmpdir(), "ovk-browser-"));
  const started = startDemoHost(workDir, generation);
  hostProcess = started.host;
  let browser;
  try {
    const base = await started.ready;
    browser = await launchChromium();
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });

    await page.goto(`${base}/`);
    await expectText(page, "#engine-status", /^engine loaded$/, "health probe");
    await expectText(page, "#engine-version", new RegExp(`generation ${generation}$`), "version");
    await expectText(page, "#engine-caps", /^16 bytes:/, "capabilities");
    await expectText(page, "#wamp-status", /^subscribed$/, "WAMP subscription");

    // A plain message for a token that is not filed.
    await page.fill("#otp-name", "no-such-token");
    await page.click("#otp-get");
    await expectText(page, "#otp-message", /pluginRetCode 13/, "missing token");

    // Provisioning with the known seed.
    await page.fill("#prov-seed", SEED);
    await page.fill("#prov-name", TOKEN_NAME);
    await page.click("#prov-run");
    await expectText(page, "#prov-message", /^Provisioned/, "provisioning");
    const steps = await page.$$eval("#prov-steps li", (items) => items.map((li) => li.className));
    if (steps.length !== 5 || steps.some((c) => c !== "ok"))
      throw new Error(`provisioning steps: ${steps.join(", ")}`);

    // The engine stays loaded for the code below only if the other site got nowhere.
    await foreignSiteIsRefused(browser, base, started.output);

    // The code the page shows is the one oathtool computes for that moment.
    const before = Math.floor(Date.now() / 1000);
    await page.click("#otp-get");
    await expectText(page, "#otp-code", /^\d{6}$/, "one-time password");
    const code = (await page.textContent("#otp-code")).trim();
    const after = Math.floor(Date.now() / 1000);
    const accepted = new Set();
    // A window boundary may fall between the click and the reading.
    for (let t = before; t <= after + 1; t++) accepted.add(oathtool(SEED, t));
    if (!accepted.has(code))
      throw new Error(`the page shows ${code}; oathtool gives ${[...accepted].join(" or ")}`);
    console.log(`generation ${generation}: code ${code} matches oathtool`);

    // A simulated card tap: detected, in progress, processed.
    await page.click("#nfc-enable");
    await expectText(page, "#nfc-message", /enabled/, "enabling NFC events");
    await page.click("#nfc-tap");
    await page.waitForFunction(() => document.querySelectorAll("#nfc-events li").length >= 3,
      null, { timeout: STEP_TIMEOUT_MS });
    const codes = await page.$$eval("#nfc-events li", (items) => items.map((li) => li.dataset.code));
    if (codes.join(",") !== "1,4,2") throw new Error(`NFC events ${codes.join(",")}, not 1,4,2`);
    console.log(`generation ${generation}: NFC events 1, 4, 2 arrived`);

    const shot = path.join(artifacts, `demo-generation${generation}.png`);
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
    if (problems.length) throw new Error(problems.join("\n"));
  } catch (e) {
    e.message += `\n--- ovkhost output ---\n${started.output().slice(-4000)}`;
    throw e;
  } finally {
    if (browser) await browser.close();
    await stopHost(started.host);
    rmSync(workDir, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  console.error(`the browser test did not finish within ${OVERALL_TIMEOUT_MS / 1000} s`);
  console.log("0 passed, 1 failed");
  if (hostProcess) hostProcess.kill("SIGKILL");
  process.exit(1);
}, OVERALL_TIMEOUT_MS);

async function main() {
  let passed = 0;
  let failed = 0;
  for (const generation of [2, 3]) {
    try {
      await run(generation);
      passed++;
    } catch (e) {
      failed++;
      console.error(`generation ${generation}: ${e.stack || e}`);
    }
  }
  clearTimeout(deadline);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main();
