// Real-browser tests: Debian's Chromium loads the test extension, whose service worker
// opens native-messaging ports to com.halvora.relay; Chromium starts the real relay,
// which talks to the development hub listening in a temporary HOME. It loads the example
// extension of examples/extension/ too, so that the example a developer copies keeps working.
//
// Environment: HALVORA_RELAY_BINARY (the relay to install as the host), and optionally
// CHROMIUM (the browser; default: chromium found on PATH).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { HELLO, Hub, OFFER, REPLIES, WAIT_MS, exchangeTests, installHost, sourceDir, until }
  from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const extensionDir = path.join(here, "extension");
const extensionId = "kcmajolpklocdheeplgjklbhnkdidnbe"; // from the "key" in manifest.json
const exampleDir = path.join(sourceDir, "examples/extension");

// An extension's ID as the README computes it: the first 32 hex digits of the SHA-256 of its
// public key (the manifest's "key", Base64 of DER), each digit 0-f written as a letter a-p.
function idOfKey(key) {
  const digest = crypto.createHash("sha256").update(Buffer.from(key, "base64")).digest("hex");
  return [...digest.slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}
const exampleId = idOfKey(JSON.parse(fs.readFileSync(path.join(exampleDir, "manifest.json"))).key);
const relay = fs.realpathSync(process.env.HALVORA_RELAY_BINARY ?? "");
const isRoot = process.getuid() === 0;

// Relay processes started from `binary`, this suite's own copy of the relay (other suites run
// relays too), found with POSIX ps: Chromium starts the host by the manifest's path.
// (-ww: full command lines; BSD's ps cuts them otherwise.)
function relaysOf(binary) {
  const table = execFileSync("ps", ["-ww", "-A", "-o", "pid=,args="], { encoding: "utf8" });
  return table.split("\n").flatMap((line) => {
    const [pid, program] = line.trim().split(/\s+/);
    return program === binary ? [pid] : [];
  });
}

// Keeps Chromium on loopback: no background fetches, no name resolution, and web traffic
// sent to a loopback port where nothing listens (tests/browser/loopback-check verifies).
const LOOPBACK_ONLY = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-domain-reliability",
  "--disable-client-side-phishing-detection",
  "--disable-default-apps",
  "--no-pings",
  "--metrics-recording-only",
  "--disable-breakpad",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost",
  "--proxy-server=127.0.0.1:9",
  "--proxy-bypass-list=<-loopback>",
  "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
  "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication," +
    "CertificateTransparencyComponentUpdater,NetworkTimeServiceQuerying," +
    "InterestFeedContentSuggestions,DialMediaRouteProvider",
];

let root, home, hostBinary, context, worker, exampleWorker, hub;

const port = {
  open: () => worker.evaluate(() => hv.open()),
  post: (id, message) => worker.evaluate(([i, m]) => hv.post(i, m), [id, message]),
  close: (id) => worker.evaluate((i) => hv.close(i), id),
  state: (id) => worker.evaluate((i) => hv.state(i), id),
};

before(async () => {
  // A short HOME keeps the hub at the long-form location.
  root = fs.mkdtempSync("/tmp/hv-browser-");
  home = path.join(root, "home");
  const profile = path.join(root, "profile");
  fs.mkdirSync(home);
  hostBinary = path.join(root, "halvora-relay");
  fs.copyFileSync(relay, hostBinary);
  fs.chmodSync(hostBinary, 0o755);
  // With --user-data-dir this Chromium reads user-level hosts from
  // <user-data-dir>/NativeMessagingHosts, not from ~/.config/chromium.
  execFileSync("python3", [installHost, "--browser", "chromium", "--user-data-dir", profile,
    "--chrome-extension-id", extensionId, "--chrome-extension-id", exampleId,
    "--binary", hostBinary],
  { env: { ...process.env, HOME: home }, stdio: ["ignore", "ignore", "inherit"] });

  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"],
      { encoding: "utf8" }).trim(),
    headless: false, // the new headless mode is asked for below; it runs extensions
    chromiumSandbox: !isRoot, // Playwright adds --no-sandbox exactly when this is false
    env: { ...process.env, HOME: home },
    timeout: 30_000,
    args: [
      "--headless=new",
      `--disable-extensions-except=${extensionDir},${exampleDir}`,
      `--load-extension=${extensionDir},${exampleDir}`,
      "--no-first-run",
      "--disable-gpu",
      ...LOOPBACK_ONLY,
    ],
  });
  const workerOf = async (id) => {
    const url = `chrome-extension://${id}/service_worker.js`;
    return context.serviceWorkers().find((w) => w.url() === url) ??
      (await context.waitForEvent("serviceworker",
        { predicate: (w) => w.url() === url, timeout: WAIT_MS }));
  };
  assert.equal(idOfKey(JSON.parse(fs.readFileSync(path.join(extensionDir, "manifest.json"))).key),
    extensionId);
  worker = await workerOf(extensionId);
  exampleWorker = await workerOf(exampleId);
  hub = await Hub.start(home, REPLIES);
});

after(async () => {
  await context?.close();
  await hub?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const first = exchangeTests(test, () => ({ port, hub }));

test("the extension disconnecting ends the relay and the hub sees the close", async () => {
  assert.equal(relaysOf(hostBinary).length, 1);
  await port.close(first.port);
  await until("the hub to see the close", () => hub.closed(first.connection));
  await until("the relay process to exit", () => relaysOf(hostBinary).length === 0);
});

test("the example extension's hello reaches the hub and its answer is shown", async () => {
  const before = hub.opened().length;
  const answer = await exampleWorker.evaluate(() => helloAndShow());
  assert.deepEqual(answer, OFFER);
  const connection = await until("the relay to connect", () => hub.opened()[before]);
  const [line] = hub.received(connection);
  const hello = JSON.parse(line);
  assert.deepEqual(Object.keys(hello), ["v", "t", "client", "pk", "cnonce", "origin"]);
  assert.match(hello.pk, /^MCowBQYDK2VwAyEA[A-Za-z0-9+/]{43}=$/);
  assert.match(hello.cnonce, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(hello.origin, "https://example.com");
  const title = await exampleWorker.evaluate(() => chrome.action.getTitle({}));
  assert.equal(title, `The hub answered: ${JSON.stringify(OFFER)}`);
  await until("the hub to see the close", () => hub.closed(connection));
  await until("the relay process to exit", () => relaysOf(hostBinary).length === 0);
});

test("a rule-breaking request disconnects the port and reaches nothing", async () => {
  const before = hub.opened().length;
  const id = await port.open();
  await port.post(id, { ...HELLO, v: 1 });
  const state = await until("the port to disconnect", async () => {
    const s = await port.state(id);
    return s.disconnected && s;
  });
  assert.deepEqual(state.messages, []);
  // The relay connects before it reads; the hub sees that connection end empty.
  const connection = await until("the relay to connect", () => hub.opened()[before]);
  await until("the hub to see the close", () => hub.closed(connection));
  assert.deepEqual(hub.received(connection), []);
});

test("with no hub listening the port disconnects without a message", async () => {
  await hub.stop();
  hub = null;
  const id = await port.open();
  await port.post(id, HELLO);
  const state = await until("the port to disconnect", async () => {
    const s = await port.state(id);
    return s.disconnected && s;
  });
  assert.deepEqual(state.messages, []);
});

test("a hub that speaks first reaches the extension before any request", async () => {
  hub = await Hub.start(home, { ...REPLIES, "@connect": OFFER });
  const id = await port.open();
  const state = await until("the greeting", async () => {
    const s = await port.state(id);
    return (s.messages.length > 0 || s.disconnected) && s;
  });
  assert.deepEqual(state.messages, [JSON.stringify(OFFER)]);
  assert.equal(state.disconnected, false);
  await port.close(id);
  await until("the relay process to exit", () => relaysOf(hostBinary).length === 0);
});
