// Real-browser tests under Firefox: Debian's firefox-esr, driven over Marionette, installs
// the test add-on, whose page opens native-messaging ports to com.halvora.relay; Firefox
// starts the real relay from $HOME/.mozilla/native-messaging-hosts, and the relay talks
// to the development hub listening in the same temporary HOME. It loads the example
// extension of examples/extension/ too, as the Chromium suite does, so that the one example
// keeps working in both browsers.
//
// Environment: HALVORA_RELAY_BINARY (the relay to install as the host), and optionally
// FIREFOX (the browser; default: firefox-esr, else firefox, found on PATH).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Marionette } from "./marionette.mjs";
import { HELLO, Hub, OFFER, REPLIES, WAIT_MS, exchangeTests, installHost, sourceDir, until }
  from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const addonDir = path.join(here, "firefox-extension");
const addonId = "relay-test@halvora.example"; // browser_specific_settings.gecko.id
const exampleDir = path.join(sourceDir, "examples/extension");
const exampleId = JSON.parse(fs.readFileSync(path.join(exampleDir, "manifest.json")))
  .browser_specific_settings.gecko.id;
const relay = fs.realpathSync(process.env.HALVORA_RELAY_BINARY ?? "");
const HOST = "com.halvora.relay";
// Starts the relay as Firefox would and records its exit status, which no port event shows.
const STATUS_HOST = "com.halvora.relay_status";
// Writes one line to standard error: shows that the Browser Console check can see one.
const PROBE_HOST = "com.halvora.stderr_probe";
const PROBE_LINE = "probe: a line on standard error";

// Profile settings that keep the browser on loopback: no name resolution, no background
// services, and all web traffic through a loopback proxy that drops every connection.
const LOOPBACK_PREFS = {
  "network.dns.native-is-localhost": true,
  "network.trr.mode": 5,
  "network.proxy.type": 1,
  "network.proxy.http": "127.0.0.1",
  "network.proxy.ssl": "127.0.0.1",
  "network.proxy.share_proxy_settings": true,
  "network.proxy.no_proxies_on": "",
  "network.http.http3.enable": false,
  "network.dns.disablePrefetch": true,
  "network.prefetch-next": false,
  "network.predictor.enabled": false,
  "network.http.speculative-parallel-limit": 0,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "services.settings.server": "data:,#remote-settings-dummy/v1",
  "app.update.disabledForTesting": true,
  "app.normandy.enabled": false,
  "app.normandy.api_url": "",
  "app.shield.optoutstudies.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "datareporting.healthreport.uploadEnabled": false,
  "toolkit.telemetry.enabled": false,
  "toolkit.telemetry.server": "data:,",
  "dom.push.connection.enabled": false,
  "extensions.update.enabled": false,
  "extensions.getAddons.cache.enabled": false,
  "extensions.systemAddon.update.enabled": false,
  "extensions.blocklist.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "browser.safebrowsing.downloads.enabled": false,
  "browser.safebrowsing.blockedURIs.enabled": false,
  "browser.region.network.url": "",
  "browser.region.update.enabled": false,
  "browser.search.update": false,
  "geo.provider.network.url": "",
  "media.gmp-manager.url": "",
  "security.OCSP.enabled": 0,
  "security.remote_settings.crlite_filters.enabled": false,
  "security.remote_settings.intermediates.enabled": false,
  "identity.fxaccounts.enabled": false,
  "browser.startup.page": 0,
  "browser.shell.checkDefaultBrowser": false,
  // Firefox starts hosts itself rather than through a desktop portal.
  "widget.use-xdg-desktop-portal.native-messaging": 0,
  // Marionette picks a free port and writes it to <profile>/MarionetteActivePort.
  "marionette.port": 0,
};

function writeUserJs(profile, proxyPort) {
  const prefs = { ...LOOPBACK_PREFS, "network.proxy.http_port": proxyPort,
    "network.proxy.ssl_port": proxyPort };
  fs.writeFileSync(path.join(profile, "user.js"), Object.entries(prefs)
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`)
    .join(""));
}

function firefoxProgram() {
  if (process.env.FIREFOX) return process.env.FIREFOX;
  return execFileSync("sh", ["-c", "command -v firefox-esr || command -v firefox"],
    { encoding: "utf8" }).trim();
}

function writeHost(home, name, script) {
  const file = path.join(path.dirname(home), `${name}.sh`);
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  const dir = path.join(home, ".mozilla/native-messaging-hosts");
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify({
    name, description: "test host", path: file, type: "stdio", allowed_extensions: [addonId],
  }));
}

const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// Relay processes Firefox started from this suite's manifests: Firefox passes the
// manifest's path as the first argument, and that path lies in this suite's HOME.
// (-ww: full command lines; BSD's ps cuts them otherwise.)
function relaysOf(home) {
  const table = execFileSync("ps", ["-ww", "-A", "-o", "pid=,args="], { encoding: "utf8" });
  return table.split("\n").filter((line) =>
    line.includes(`${relay} ${home}/.mozilla/native-messaging-hosts/`));
}

let root, home, statusFile, proxy, firefox, firefoxOutput = "", marionette, hub, addonWindow;

async function run(script, ...args) {
  return marionette.command("WebDriver:ExecuteScript", { script, args });
}

const port = {
  open: (name = HOST) => run("return hv.open(arguments[0]);", name),
  post: (id, message) => run("hv.post(arguments[0], arguments[1]);", id, message),
  close: (id) => run("hv.close(arguments[0]);", id),
  state: (id) => run("return hv.state(arguments[0]);", id),
};

async function disconnected(id) {
  return until("the port to disconnect", async () => {
    const s = await port.state(id);
    return s.disconnected && s;
  });
}

// The Browser Console: where Firefox puts each line a host writes to standard error.
async function consoleMessages() {
  await marionette.command("Marionette:SetContext", { value: "chrome" });
  try {
    return await run("return Services.console.getMessageArray().map((m) => m.message);");
  } finally {
    await marionette.command("Marionette:SetContext", { value: "content" });
  }
}

before(async () => {
  // A short HOME keeps the hub at the long-form location.
  root = fs.mkdtempSync("/tmp/hv-firefox-");
  home = path.join(root, "home");
  const profile = path.join(root, "profile");
  statusFile = path.join(root, "status");
  fs.mkdirSync(home);
  fs.mkdirSync(profile);
  execFileSync("python3", [installHost, "--browser", "firefox", "--firefox-extension-id", addonId,
    "--firefox-extension-id", exampleId, "--binary", relay],
  { env: { ...process.env, HOME: home }, stdio: ["ignore", "ignore", "inherit"] });
  writeHost(home, STATUS_HOST, `${quoted(relay)} "$@"\necho $? >> ${quoted(statusFile)}`);
  writeHost(home, PROBE_HOST, `echo ${quoted(PROBE_LINE)} >&2\nexec cat >/dev/null`);

  proxy = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  writeUserJs(profile, proxy.address().port);

  // Firefox runs as root here as it does for any user; it needs no flag for that.
  firefox = spawn(firefoxProgram(), ["--headless", "--marionette", "--remote-allow-system-access",
    "--no-remote", "-profile", profile, "about:blank"], {
    env: { ...process.env, HOME: home, MOZ_HEADLESS: "1", MOZ_DISABLE_NONLOCAL_CONNECTIONS: "1",
      MOZ_CRASHREPORTER_DISABLE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  firefox.exited = new Promise((resolve) => firefox.on("exit", resolve));
  for (const stream of [firefox.stdout, firefox.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => { firefoxOutput += chunk; });
  }
  const portFile = path.join(profile, "MarionetteActivePort");
  const marionettePort = await until("Firefox to open Marionette", () =>
    fs.existsSync(portFile) && Number(fs.readFileSync(portFile, "utf8")))
    .catch((error) => { throw new Error(`${error.message}; Firefox said:\n${firefoxOutput}`); });
  marionette = await Marionette.connect(marionettePort, WAIT_MS);
  await marionette.command("WebDriver:NewSession", {});
  await marionette.command("Addon:Install", { path: addonDir, temporary: true });
  // Loaded as a developer loads it from about:debugging: a temporary add-on from its directory.
  await marionette.command("Addon:Install", { path: exampleDir, temporary: true });
  // The add-on opens its page in a new tab; switch to it.
  await until("the add-on's page", async () => {
    for (const handle of await marionette.command("WebDriver:GetWindowHandles")) {
      await marionette.command("WebDriver:SwitchToWindow", { handle });
      if ((await run("return typeof window.hv;")) === "object") return (addonWindow = handle);
    }
    return false;
  });
  hub = await Hub.start(home, REPLIES);
});

after(async () => {
  if (marionette) {
    await marionette.command("Marionette:Quit", {}).catch(() => {});
    marionette.close();
  }
  if (firefox) {
    const timer = setTimeout(() => firefox.kill("SIGKILL"), WAIT_MS);
    await firefox.exited;
    clearTimeout(timer);
  }
  proxy?.close();
  await hub?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const exitStatuses = () =>
  fs.existsSync(statusFile) ? fs.readFileSync(statusFile, "utf8").split("\n").filter(Boolean) : [];

const first = exchangeTests(test, () => ({ port, hub }));

test("the add-on disconnecting ends the relay and the hub sees the close", async (t) => {
  assert.equal(relaysOf(home).length, 1);
  const start = Date.now();
  await port.close(first.port);
  await until("the hub to see the close", () => hub.closed(first.connection));
  await until("the relay process to exit", () => relaysOf(home).length === 0);
  // Firefox closes the host's standard input at once and sends SIGTERM about 3 s later.
  t.diagnostic(`relay gone ${Date.now() - start} ms after port.disconnect()`);
});

// The example's background script, run in a tab of its own: the extension page Firefox generates
// for it, so that its helloAndShow can be called as the toolbar button calls it.
async function inExampleBackground(script) {
  await marionette.command("Marionette:SetContext", { value: "chrome" });
  const url = await run("return WebExtensionPolicy.getByID(arguments[0])" +
    ".getURL('_generated_background_page.html');", exampleId)
    .finally(() => marionette.command("Marionette:SetContext", { value: "content" }));
  const { handle } = await marionette.command("WebDriver:NewWindow", { type: "tab" });
  await marionette.command("WebDriver:SwitchToWindow", { handle });
  try {
    await marionette.command("WebDriver:Navigate", { url });
    await until("the example's script", async () =>
      (await run("return typeof helloAndShow;")) === "function");
    return await run(script);
  } finally {
    await marionette.command("WebDriver:CloseWindow");
    await marionette.command("WebDriver:SwitchToWindow", { handle: addonWindow });
  }
}

test("the example extension's hello reaches the hub and its answer is shown", async () => {
  const before = hub.opened().length;
  const [answer, title] = await inExampleBackground(
    "return helloAndShow().then(async (a) => [a, await chrome.action.getTitle({})]);");
  assert.deepEqual(answer, OFFER);
  const connection = await until("the relay to connect", () => hub.opened()[before]);
  const hello = JSON.parse(hub.received(connection)[0]);
  assert.deepEqual(Object.keys(hello), ["v", "t", "client", "pk", "cnonce", "origin"]);
  assert.match(hello.pk, /^MCowBQYDK2VwAyEA[A-Za-z0-9+/]{43}=$/);
  assert.match(hello.cnonce, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(hello.origin, "https://example.com");
  assert.equal(title, `The hub answered: ${JSON.stringify(OFFER)}`);
  await until("the hub to see the close", () => hub.closed(connection));
  await until("the relay process to exit", () => relaysOf(home).length === 0);
});

test("a rule-breaking request disconnects the port, reaches nothing, and ends with status 1",
  async () => {
    const before = hub.opened().length;
    const id = await port.open(STATUS_HOST);
    await port.post(id, { ...HELLO, v: 1 });
    const state = await disconnected(id);
    assert.deepEqual(state.messages, []);
    // The relay connects before it reads; the hub sees that connection end empty.
    const connection = await until("the relay to connect", () => hub.opened()[before]);
    await until("the hub to see the close", () => hub.closed(connection));
    assert.deepEqual(hub.received(connection), []);
    assert.deepEqual(await until("the exit status", () => exitStatuses().length > 0 &&
      exitStatuses()), ["1"]);
  });

test("with no hub listening the port disconnects without a message and the relay exits 1",
  async () => {
    await hub.stop();
    hub = null;
    const id = await port.open(STATUS_HOST);
    await port.post(id, HELLO);
    const state = await disconnected(id);
    assert.deepEqual(state.messages, []);
    assert.equal(state.error, null);
    assert.deepEqual(await until("the exit status", () => exitStatuses().length > 1 &&
      exitStatuses()), ["1", "1"]);
  });

test("a hub that speaks first reaches the add-on before any request", async () => {
  hub = await Hub.start(home, { ...REPLIES, "@connect": OFFER });
  const id = await port.open(STATUS_HOST);
  const state = await until("the greeting", async () => {
    const s = await port.state(id);
    return (s.messages.length > 0 || s.disconnected) && s;
  });
  assert.deepEqual(state.messages, [JSON.stringify(OFFER)]);
  assert.equal(state.disconnected, false);
  await port.close(id);
  await until("the relay process to exit", () => relaysOf(home).length === 0);
  // Status 0: the relay ended on its own when Firefox closed its standard input, before
  // the SIGTERM that would also have ended the recording shell.
  assert.deepEqual(await until("the exit status", () => exitStatuses().length > 2 &&
    exitStatuses()), ["1", "1", "0"]);
});

test("nothing from the relay reaches the Browser Console", async () => {
  const id = await port.open(PROBE_HOST);
  await until("the probe's line in the Browser Console", async () =>
    (await consoleMessages()).some((m) => m.includes(PROBE_HOST) && m.includes(PROBE_LINE)));
  await port.close(id);
  const fromHosts = (await consoleMessages()).filter((m) => m.includes("native app"));
  assert.deepEqual(fromHosts.filter((m) => m.includes(HOST) && !m.includes(PROBE_HOST)), []);
});
