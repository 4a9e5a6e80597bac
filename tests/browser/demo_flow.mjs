// The demo page's whole flow as a user goes through it, the same in every browser: the
// engine's status, a missing token, provisioning with a known seed, the code compared with
// oathtool's, a simulated card tap and its three NFC events, then a screenshot. The element
// ids and the texts the page shows live here only, so that the Chromium and the Firefox
// test drive the page alike.
//
// `page` is a Playwright or a Puppeteer page: both offer goto, click, $eval, $$eval,
// locator().fill and screenshot alike; they differ in waitForFunction, which the caller
// hands in as waitFor(fn, arg) resolving once fn(arg) is true in the page.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { need, hostEnvironment, startHost, stopHost } from "./browser_support.mjs";

// RFC 6238's SHA-1 seed, "12345678901234567890".
export const SEED = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
export const TOKEN_NAME = "browser-test";
export const STEP_TIMEOUT_MS = 20_000;
export const VIEWPORT = { width: 1280, height: 1000 };
// Detected, in progress, processed.
const CARD_TAP_EVENTS = "1,4,2";

export const DEMO = {
  engineStatus: "#engine-status",
  engineVersion: "#engine-version",
  engineCaps: "#engine-caps",
  wampStatus: "#wamp-status",
  provSeed: "#prov-seed",
  provName: "#prov-name",
  provRun: "#prov-run",
  provSteps: "#prov-steps li",
  provMessage: "#prov-message",
  otpName: "#otp-name",
  otpGet: "#otp-get",
  otpCode: "#otp-code",
  otpBar: "#otp-bar",
  otpMessage: "#otp-message",
  nfcEnable: "#nfc-enable",
  nfcTap: "#nfc-tap",
  nfcMessage: "#nfc-message",
  nfcEvents: "#nfc-events li",
};

export function oathtool(seed, unixTime) {
  return execFileSync("oathtool", ["--totp", "-b", "-N", `@${unixTime}`, seed], {
    encoding: "utf8",
  }).trim();
}

const textOf = (page, selector) =>
  page.$eval(selector, (element) => element.textContent).catch(() => "(none)");

async function expectText(page, waitFor, selector, pattern, what) {
  try {
    await waitFor(
      ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent || ""),
      [selector, pattern.source]);
  } catch (e) {
    throw new Error(`${what}: ${selector} shows "${await textOf(page, selector)}", not ${pattern}`);
  }
}

// Collects the page's uncaught errors and console errors; the flow fails on any.
export function watchProblems(page) {
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  return problems;
}

// Runs the flow on the demo page at base, served with the simulated engine of that
// generation; afterProvisioning runs between the provisioning and the code. The
// screenshot goes to <artifacts>/<shotName>.
export async function runDemoFlow(page, waitFor, {
  base, generation, artifacts, shotName, log, afterProvisioning = async () => {},
}) {
  const problems = watchProblems(page);
  await page.goto(`${base}/`);
  await expectText(page, waitFor, DEMO.engineStatus, /^engine loaded$/, "health probe");
  await expectText(page, waitFor, DEMO.engineVersion, new RegExp(`generation ${generation}$`), "version");
  await expectText(page, waitFor, DEMO.engineCaps, /^16 bytes:/, "capabilities");
  await expectText(page, waitFor, DEMO.wampStatus, /^subscribed$/, "WAMP subscription");

  // A plain message for a token that is not filed.
  await page.locator(DEMO.otpName).fill("no-such-token");
  await page.click(DEMO.otpGet);
  await expectText(page, waitFor, DEMO.otpMessage, /pluginRetCode 13/, "missing token");

  // Provisioning with the known seed.
  await page.locator(DEMO.provSeed).fill(SEED);
  await page.locator(DEMO.provName).fill(TOKEN_NAME);
  await page.click(DEMO.provRun);
  await expectText(page, waitFor, DEMO.provMessage, /^Provisioned/, "provisioning");
  const steps = await page.$$eval(DEMO.provSteps, (items) => items.map((li) => li.className));
  if (steps.length !== 5 || steps.some((c) => c !== "ok"))
    throw new Error(`provisioning steps: ${steps.join(", ")}`);

  await afterProvisioning();

  // The code the page shows is the one oathtool computes for that moment.
  const before = Math.floor(Date.now() / 1000);
  await page.click(DEMO.otpGet);
  await expectText(page, waitFor, DEMO.otpCode, /^\d{6}$/, "one-time password");
  const code = (await textOf(page, DEMO.otpCode)).trim();
  const after = Math.floor(Date.now() / 1000);
  const accepted = new Set();
  // A window boundary may fall between the click and the reading.
  for (let t = before; t <= after + 1; t++) accepted.add(oathtool(SEED, t));
  if (!accepted.has(code))
    throw new Error(`the page shows ${code}; oathtool gives ${[...accepted].join(" or ")}`);
  log(`generation ${generation}: code ${code} matches oathtool`);

  // A simulated card tap.
  await page.click(DEMO.nfcEnable);
  await expectText(page, waitFor, DEMO.nfcMessage, /enabled/, "enabling NFC events");
  await page.click(DEMO.nfcTap);
  try {
    await waitFor((sel) => document.querySelectorAll(sel).length >= 3, DEMO.nfcEvents);
  } catch (e) {
    const shown = await page.$$eval(DEMO.nfcEvents, (items) => items.map((li) => li.textContent));
    throw new Error(`NFC events: ${shown.length} shown (${shown.join("; ")}), not 3`);
  }
  const codes = await page.$$eval(DEMO.nfcEvents, (items) => items.map((li) => li.dataset.code));
  if (codes.join(",") !== CARD_TAP_EVENTS)
    throw new Error(`NFC events ${codes.join(",")}, not ${CARD_TAP_EVENTS}`);
  log(`generation ${generation}: NFC events ${CARD_TAP_EVENTS} arrived`);

  const shot = path.join(artifacts, shotName);
  await page.screenshot({ path: shot, fullPage: true });
  log(`screenshot: ${shot}`);
  if (problems.length) throw new Error(problems.join("\n"));
}

// Runs run({generation, base, started, artifacts}) once for each engine generation, each
// with ovkhost of its own serving the demo page from a fresh work directory; the whole
// must end within overallTimeoutMs. Sets the exit code.
export async function forEachGeneration(overallTimeoutMs, run) {
  let hostProcess = null;
  const deadline = setTimeout(() => {
    console.error(`the browser test did not finish within ${overallTimeoutMs / 1000} s`);
    console.log("0 passed, 1 failed");
    if (hostProcess) hostProcess.kill("SIGKILL");
    process.exit(1);
  }, overallTimeoutMs);
  const artifacts = need("OVK_ARTIFACT_DIR");
  mkdirSync(artifacts, { recursive: true });
  let passed = 0;
  let failed = 0;
  for (const generation of [2, 3]) {
    const workDir = mkdtempSync(path.join(tmpdir(), "ovk-browser-"));
    const env = hostEnvironment(workDir, { TPXSIM_GENERATION: String(generation) },
      // The plug-in logs each operation it runs, for a test to look for in the output.
      { OvkPluginLogLevel: 1 });
    const started = startHost({ env, webRoot: need("OVK_WEB_ROOT") });
    hostProcess = started.host;
    try {
      const base = await started.ready;
      await run({ generation, base, started, artifacts });
      passed++;
    } catch (e) {
      failed++;
      console.error(`generation ${generation}: ${e.stack || e}` +
        `\n--- ovkhost output ---\n${started.output().slice(-4000)}`);
    } finally {
      await stopHost(started.host);
      rmSync(workDir, { recursive: true, force: true });
    }
  }
  clearTimeout(deadline);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}
