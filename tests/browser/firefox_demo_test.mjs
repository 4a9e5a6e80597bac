// The demo page in Firefox against the real host, as the Chromium test drives it: ovkhost
// with the built plug-in and the simulated engine serves web/; headless Firefox, driven by
// Puppeteer over WebDriver BiDi, provisions a known seed, compares the code the page shows
// with oathtool's, taps a simulated card and waits for the three NFC events over WAMP.
// Once for each engine generation; a screenshot of the page is kept as the test's artifact.
// Whatever Firefox tries to send off this machine is reported.
//
// Environment: OVKHOST, OVK_PLUGIN, OVK_ENGINE_DIR, OVK_WEB_ROOT, OVK_ARTIFACT_DIR;
// OVK_FIREFOX names the browser, else firefox-esr (or firefox) is found on PATH.
import { launchFirefox, startFirefoxStrayTraffic } from "./browser_support.mjs";
import { STEP_TIMEOUT_MS, VIEWPORT, runDemoFlow, forEachGeneration } from "./demo_flow.mjs";

const OVERALL_TIMEOUT_MS = 180_000;

const stray = await startFirefoxStrayTraffic();
await forEachGeneration(OVERALL_TIMEOUT_MS, async ({ generation, base, artifacts }) => {
  const firefox = await launchFirefox({ proxyPort: stray.port, viewport: VIEWPORT });
  try {
    const page = await firefox.browser.newPage();
    console.log(`generation ${generation}: ${await firefox.browser.version()}`);
    const waitFor = (fn, arg) => page.waitForFunction(fn, { timeout: STEP_TIMEOUT_MS }, arg);
    await runDemoFlow(page, waitFor, {
      base, generation, artifacts,
      shotName: `firefox-demo-generation${generation}.png`,
      log: console.log,
    });
  } catch (e) {
    e.message += `\n--- Firefox output ---\n${firefox.output().slice(-4000)}`;
    throw e;
  } finally {
    await firefox.browser.close();
  }
});
await stray.close();
// Not a failure of the page: a pref above misses something a new Firefox sends.
for (const line of stray.seen) console.log(`warning: Firefox tried to reach outside: ${line}`);
