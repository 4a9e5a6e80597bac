// The demo page in a real browser against the real host: ovkhost with the built plug-in
// and the simulated engine serves web/; Chromium provisions a known seed, reads the code
// the page shows and compares it with oathtool's, taps a simulated card and waits for
// the three NFC events. Between provisioning and the code, a page of another site (served
// by a second local server on http://localhost:PORT, cross-site to http://127.0.0.1)
// points an <img> and a no-cors fetch at the engine: the host must refuse both (403 in its
// access log) without the plug-in seeing them. Then the page at a phone's width (390 px):
// no sideways scroll and no countdown before a code was fetched; and, with the host
// stopped, an Engine badge that no longer says the engine is loaded. Once for each engine
// generation; screenshots of the page are kept as the test's artifacts.
//
// Environment: OVKHOST, OVK_PLUGIN, OVK_ENGINE_DIR, OVK_WEB_ROOT, OVK_ARTIFACT_DIR;
// OVK_CHROMIUM names the browser, else chromium (or chromium-browser) is found on PATH.
import { createServer } from "node:http";
import path from "node:path";
import { launchChromium, stopHost } from "./browser_support.mjs";
import { DEMO, STEP_TIMEOUT_MS, TOKEN_NAME, VIEWPORT, runDemoFlow, forEachGeneration, watchProblems }
  from "./demo_flow.mjs";

const OVERALL_TIMEOUT_MS = 180_000;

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

// A phone's viewport in CSS pixels.
const PHONE_VIEWPORT = { width: 390, height: 844 };

// How far the page reaches past the viewport's right edge, and which element reaches
// furthest (for the message).
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    let widest = null;
    for (const element of document.body.querySelectorAll("*")) {
      const right = element.getBoundingClientRect().right;
      if (right > width + 0.5 && (!widest || right > widest.right))
        widest = { right, what: `${element.tagName.toLowerCase()}#${element.id}.${element.className}` };
    }
    return { scroll: document.documentElement.scrollWidth - width, widest };
  });
}

async function fitsTheWidth(page, when) {
  const { scroll, widest } = await overflow(page);
  if (scroll > 0 || widest)
    throw new Error(`at ${PHONE_VIEWPORT.width} px ${when}, the page scrolls sideways by ${scroll} px` +
      (widest ? ` (${widest.what} ends at ${Math.round(widest.right)} px)` : ""));
}

// The demo page on a phone: it fits the width with nothing shown yet, with a code and with
// card events, and its countdown stays empty until a code was fetched.
async function atPhoneWidth(browser, { base, generation, artifacts }) {
  const page = await browser.newPage({ viewport: PHONE_VIEWPORT, isMobile: true, hasTouch: true,
    deviceScaleFactor: 3 });
  const problems = watchProblems(page);
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: STEP_TIMEOUT_MS });
  try {
    await page.goto(`${base}/`);
    await waitFor((sel) => document.querySelector(sel).textContent === "subscribed", DEMO.wampStatus);
    await waitFor((sel) => /^16 bytes:/.test(document.querySelector(sel).textContent), DEMO.engineCaps);
    await fitsTheWidth(page, "before anything was done");
    const bar = await page.$eval(DEMO.otpBar, (el) => el.getBoundingClientRect().width);
    if (bar !== 0) throw new Error(`the countdown shows ${bar} px before any code was fetched`);

    await page.locator(DEMO.otpName).fill(TOKEN_NAME);
    await page.click(DEMO.otpGet);
    await waitFor((sel) => /^\d{6}$/.test(document.querySelector(sel).textContent), DEMO.otpCode)
      .catch(async (e) => {
        throw new Error(`no code at ${PHONE_VIEWPORT.width} px: ${await page.$eval(DEMO.otpMessage, (m) => m.textContent)}`);
      });
    await waitFor((sel) => document.querySelector(sel).getBoundingClientRect().width > 0, DEMO.otpBar);
    await page.click(DEMO.nfcEnable);
    await waitFor((sel) => /enabled/.test(document.querySelector(sel).textContent), DEMO.nfcMessage);
    await page.click(DEMO.nfcTap);
    await waitFor((sel) => document.querySelectorAll(sel).length >= 3, DEMO.nfcEvents);
    await fitsTheWidth(page, "with a code and card events");
    const shot = path.join(artifacts, `demo-phone-generation${generation}.png`);
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`generation ${generation}: fits ${PHONE_VIEWPORT.width} px; screenshot: ${shot}`);
    if (problems.length) throw new Error(problems.join("\n"));
  } finally {
    await page.close();
  }
}

// With the host stopped, the page says so on both badges; the Engine badge must not go on
// saying the engine is loaded.
async function afterTheHostStopped(page, started) {
  await stopHost(started.host);
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: STEP_TIMEOUT_MS });
  try {
    await waitFor((sel) => /^reconnecting/.test(document.querySelector(sel).textContent), DEMO.wampStatus);
    await waitFor((sel) => document.querySelector(sel).textContent === "host not reachable", DEMO.engineStatus);
  } catch (e) {
    const badges = await page.$$eval(".badge", (all) => all.map((b) => b.textContent));
    throw new Error(`with the host stopped the badges read ${badges.join(" / ")}`);
  }
  console.log("host stopped: the Engine badge reads \"host not reachable\"");
}

await forEachGeneration(OVERALL_TIMEOUT_MS, async ({ generation, base, started, artifacts }) => {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: VIEWPORT });
    const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: STEP_TIMEOUT_MS });
    await runDemoFlow(page, waitFor, {
      base, generation, artifacts,
      shotName: `demo-generation${generation}.png`,
      log: console.log,
      // The engine stays loaded for the code that follows only if the other site got nowhere.
      afterProvisioning: () => foreignSiteIsRefused(browser, base, started.output),
    });
    await atPhoneWidth(browser, { base, generation, artifacts });
    await afterTheHostStopped(page, started);
  } finally {
    await browser.close();
  }
});
