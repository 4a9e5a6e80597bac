// What the browser tests share: the environment ctest sets, a settings file for the
// simulated engine, ovkhost started and stopped as a child process, Chromium (through
// Playwright) and Firefox (through Puppeteer over WebDriver BiDi).
import { spawn } from "node:child_process";
import { writeFileSync, accessSync, constants } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

const HOST_START_TIMEOUT_MS = 15_000;
const HOST_STOP_TIMEOUT_MS = 10_000;
const LISTEN_LINE = /^ovkhost: listening on (http:\/\/127\.0\.0\.1:\d+)$/m;
const CHROMIUM_ARGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test is run by ctest, which sets it)`);
  return value;
}

// The browser named by the environment variable, else the first of names found on PATH.
function findBrowser(variable, names, debianPackage) {
  if (process.env[variable]) return process.env[variable];
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(`no ${names.join(" or ")} on PATH; install the ${debianPackage} package or set ${variable}`);
}

export function findChromium() {
  return findBrowser("OVK_CHROMIUM", ["chromium", "chromium-browser"], "chromium");
}

export function findFirefox() {
  return findBrowser("OVK_FIREFOX", ["firefox-esr", "firefox"], "firefox-esr");
}

const runningAsRoot = () => typeof process.getuid === "function" && process.getuid() === 0;

// extraArgs: switches of a test's own, after the shared ones.
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    // Chromium's sandbox cannot run as root; everyone else keeps it.
    chromiumSandbox: !runningAsRoot(),
  });
}

// Firefox's own traffic: none, as a test machine may have no way out and a test has no
// business with the world. Updates, telemetry, studies, Remote Settings, captive-portal and
// connectivity checks, Safe Browsing lists, push, DNS over HTTPS, speculative connections,
// profile backups and the downloads of media plug-ins and translation models are off;
// whatever is left goes to the loopback proxy of startFirefoxStrayTraffic. Loopback
// itself is never proxied, so the host is reached directly.
function quietFirefoxPrefs(proxyPort) {
  return {
    "app.update.auto": false,
    "app.update.staging.enabled": false,
    "app.normandy.enabled": false,
    "app.shield.optoutstudies.enabled": false,
    "messaging-system.rsexperimentloader.enabled": false,
    "toolkit.telemetry.enabled": false,
    "toolkit.telemetry.unified": false,
    "toolkit.telemetry.archive.enabled": false,
    "toolkit.telemetry.server": "",
    "toolkit.telemetry.newProfilePing.enabled": false,
    "toolkit.telemetry.shutdownPingSender.enabled": false,
    "toolkit.telemetry.firstShutdownPing.enabled": false,
    "datareporting.healthreport.uploadEnabled": false,
    "datareporting.policy.dataSubmissionEnabled": false,
    "browser.crashReports.unsubmittedCheck.enabled": false,
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
    "captivedetect.canonicalURL": "",
    "browser.safebrowsing.malware.enabled": false,
    "browser.safebrowsing.phishing.enabled": false,
    "browser.safebrowsing.downloads.enabled": false,
    "browser.safebrowsing.downloads.remote.enabled": false,
    "browser.safebrowsing.blockedURIs.enabled": false,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.google.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "dom.push.enabled": false,
    "dom.push.connection.enabled": false,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": true,
    "network.prefetch-next": false,
    "network.predictor.enabled": false,
    "network.http.speculative-parallel-limit": 0,
    "browser.urlbar.speculativeConnect.enabled": false,
    "browser.places.speculativeConnect.enabled": false,
    "browser.region.network.url": "",
    "browser.region.update.enabled": false,
    "browser.search.update": false,
    "browser.topsites.contile.enabled": false,
    "browser.newtabpage.activity-stream.feeds.topsites": false,
    "browser.newtabpage.activity-stream.feeds.system.topstories": false,
    "extensions.pocket.enabled": false,
    "identity.fxaccounts.enabled": false,
    "extensions.blocklist.enabled": false,
    "extensions.getAddons.cache.enabled": false,
    "extensions.systemAddon.update.enabled": false,
    "extensions.update.enabled": false,
    "media.gmp-manager.updateEnabled": false,
    "media.gmp-gmpopenh264.enabled": false,
    "media.gmp-widevinecdm.enabled": false,
    "browser.translations.enable": false,
    "browser.backup.enabled": false,
    "browser.ml.enable": false,
    "security.OCSP.enabled": 0,
    "security.remote_settings.crlite_filters.enabled": false,
    "security.remote_settings.intermediates.enabled": false,
    // Firefox's own automation setting: Remote Settings ask nothing of any server. Firefox
    // takes it only with MOZ_REMOTE_SETTINGS_DEVTOOLS=1 in its environment.
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": proxyPort,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": proxyPort,
    "network.proxy.share_proxy_settings": true,
    "network.proxy.allow_hijacking_localhost": false,
  };
}

// A proxy on loopback that takes whatever Firefox tries to send outside despite the
// prefs, answers nothing and notes the target of each request.
export async function startFirefoxStrayTraffic() {
  const seen = [];
  const server = createServer((socket) => {
    let head = "";
    socket.setEncoding("latin1");
    socket.on("data", (chunk) => {
      head += chunk;
      const line = head.split("\r\n", 1)[0];
      if (head.includes("\r\n") || head.length > 4096) {
        seen.push(line.slice(0, 200));
        socket.destroy();
      }
    });
    socket.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Headless Firefox over WebDriver BiDi, in a fresh profile that Puppeteer makes and removes.
// Its standard output and error are kept: output() returns them for a failure report.
export async function launchFirefox({ proxyPort, viewport }) {
  const env = { ...process.env, MOZ_CRASHREPORTER_DISABLE: "1", MOZ_REMOTE_SETTINGS_DEVTOOLS: "1" };
  if (runningAsRoot()) {
    // Root's Firefox refuses to start, headless too, with an X authority file of another
    // user (a desktop session's); headless needs none.
    delete env.XAUTHORITY;
  }
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: findFirefox(),
    headless: true,
    defaultViewport: viewport,
    extraPrefsFirefox: quietFirefoxPrefs(proxyPort),
    env,
  });
  let output = "";
  const child = browser.process();
  for (const stream of [child?.stdout, child?.stderr]) {
    stream?.setEncoding("utf8").on("data", (chunk) => { output += chunk; });
  }
  return { browser, output: () => output };
}

// Settings for the simulated engine (more members in settings), its tokens and state kept
// inside workDir; returns the environment for ovkhost, with extra added.
export function hostEnvironment(workDir, extra = {}, settings = {}) {
  const file = path.join(workDir, "settings.json");
  writeFileSync(file, JSON.stringify({
    FILELOCALE: need("OVK_ENGINE_DIR").replace(/\/?$/, "/"),
    InstallDir: path.join(workDir, "keystead") + "/",
    ...settings,
  }));
  return {
    ...process.env,
    OVK_SETTINGS: file,
    TPXSIM_STATE_DIR: path.join(workDir, "sim-state"),
    ...extra,
  };
}

// ovkhost serving webRoot (more options in args); `ready` resolves with its base URL once
// it listens, `exited` with {code, signal} when it ends.
export function startHost({ env, webRoot, listen = "127.0.0.1:0", args = [] }) {
  const host = spawn(need("OVKHOST"), [
    "--plugin", need("OVK_PLUGIN"),
    "--listen", listen,
    "--web", webRoot,
    ...args,
  ], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const exited = new Promise((resolve) => {
    host.on("exit", (code, signal) => resolve({ code, signal }));
  });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ovkhost did not start:\n${output}`)),
      HOST_START_TIMEOUT_MS);
    const read = (chunk) => {
      output += chunk;
      const m = LISTEN_LINE.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    host.stdout.setEncoding("utf8").on("data", read);
    host.stderr.setEncoding("utf8").on("data", (chunk) => { output += chunk; });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`ovkhost ended with ${code ?? signal}:\n${output}`));
    });
  });
  return { host, ready, exited, output: () => output };
}

// SIGTERM, then SIGKILL when the host has not ended in time.
export function stopHost(host) {
  return new Promise((resolve) => {
    if (host.exitCode !== null || host.signalCode !== null) return resolve();
    const killer = setTimeout(() => host.kill("SIGKILL"), HOST_STOP_TIMEOUT_MS);
    host.once("exit", () => {
      clearTimeout(killer);
      resolve();
    });
    host.kill("SIGTERM");
  });
}
