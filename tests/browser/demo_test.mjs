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
import { createServer } from "node:http";
import { launchChromium } from "./browser_support.mjs";
import { STEP_TIMEOUT_MS, VIEWPORT, runDemoFlow, forEachGeneration } from "./demo_flow.mjs";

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
  } finally {
    await browser.close();
  }
});
