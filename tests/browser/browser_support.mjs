// What the browser tests share: the environment ctest sets, a settings file for the
// simulated engine, ovkhost started and stopped as a child process, and Chromium.
import { spawn } from "node:child_process";
import { writeFileSync, accessSync, constants } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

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

export function findChromium() {
  if (process.env.OVK_CHROMIUM) return process.env.OVK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH; install the chromium package or set OVK_CHROMIUM");
}

// extraArgs: switches of a test's own, after the shared ones.
export function launchChromium(extraArgs = []) {
  const runningAsRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    // Chromium's sandbox cannot run as root; everyone else keeps it.
    chromiumSandbox: !runningAsRoot,
  });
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
