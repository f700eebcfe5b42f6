// Real-browser tests: Debian's Chromium loads the test extension, whose service worker
// opens native-messaging ports to com.halvora.relay; Chromium starts the real relay,
// which talks to the development hub listening in a temporary HOME.
//
// Environment: HALVORA_RELAY_BINARY (the relay to install as the host), and optionally
// CHROMIUM (the browser; default: chromium found on PATH).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, "../..");
const devHub = path.join(sourceDir, "tools/dev-hub");
const installHost = path.join(sourceDir, "scripts/install-host");
const extensionDir = path.join(here, "extension");
const extensionId = "kcmajolpklocdheeplgjklbhnkdidnbe"; // from the "key" in manifest.json
const relay = fs.realpathSync(process.env.HALVORA_RELAY_BINARY ?? "");
const isRoot = process.getuid() === 0;

const WAIT_MS = 10_000;

// Fixed example values that pass the relay's form tests.
const PK = "MCowBQYDK2VwAyEA" + "A".repeat(43) + "=";
const HUB_PK = "MCowBQYDK2VwAyEA" + "B".repeat(43) + "=";
const CNONCE = "c".repeat(42) + "-";
const SNONCE = "s".repeat(42) + "_";
const CODE = "C".repeat(43);
const SIG = "S".repeat(86) + "==";
const HELLO = { v: 3, t: "hello", pk: PK, cnonce: CNONCE, origin: "https://example.com" };
const OFFER = { v: 3, t: "offer", hub_pk: HUB_PK, snonce: SNONCE };
const GRANT = { v: 3, t: "grant", code: CODE, expires_in: 300, sig: SIG };
const REPLIES = { hello: OFFER, prove: GRANT };

async function until(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One dev-hub process and the events it logs, by connection number.
class Hub {
  static async start(home, replies) {
    const file = path.join(home, `replies-${Date.now()}.json`);
    fs.writeFileSync(file, JSON.stringify(replies));
    const hub = new Hub();
    hub.process = spawn("python3", [devHub, "--replies", file], {
      env: { ...process.env, HOME: home },
      stdio: ["ignore", "pipe", "inherit"],
    });
    hub.exited = new Promise((resolve) => hub.process.on("exit", resolve));
    let rest = "";
    hub.process.stdout.setEncoding("utf8");
    hub.process.stdout.on("data", (chunk) => {
      const lines = (rest + chunk).split("\n");
      rest = lines.pop();
      hub.log.push(...lines);
    });
    await until("the hub to listen", () => hub.log.some((l) => l.startsWith("listening ")));
    return hub;
  }

  log = [];

  opened() {
    return this.log.filter((l) => l.startsWith("open ")).map((l) => l.slice(5));
  }
  received(number) {
    const prefix = `< ${number} `;
    return this.log.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length));
  }
  closed(number) {
    return this.log.includes(`close ${number}`);
  }
  async stop() {
    this.process.kill("SIGTERM");
    await this.exited;
  }
}

// Relay processes started from `binary`, this suite's own copy of the relay (other suites run
// relays too), found with POSIX ps: the browser starts the host by the manifest's path.
function relaysOf(binary) {
  const listing = execFileSync("ps", ["-A", "-o", "pid=,args="], { encoding: "utf8" });
  return listing.split("\n").flatMap((line) => {
    const [pid, program] = line.trim().split(/\s+/);
    return program === binary ? [pid] : [];
  });
}

let root, home, hostBinary, context, worker, hub;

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
    "--chrome-extension-id", extensionId, "--binary", hostBinary],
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
      `--disable-extensions-except=${extensionDir}`,
      `--load-extension=${extensionDir}`,
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
  worker = context.serviceWorkers()[0] ??
    (await context.waitForEvent("serviceworker", { timeout: WAIT_MS }));
  assert.equal(worker.url(), `chrome-extension://${extensionId}/service_worker.js`);
  hub = await Hub.start(home, REPLIES);
});

after(async () => {
  await context?.close();
  await hub?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

let helloPort, helloConnection;

test("a hello reaches the hub as the exact line and the offer comes back as sent", async () => {
  const before = hub.opened().length;
  helloPort = await port.open();
  await port.post(helloPort, HELLO);
  helloConnection = await until("the relay to connect", () => hub.opened()[before]);
  const [line] = await until("the hello line", () => hub.received(helloConnection).length > 0 &&
    hub.received(helloConnection));
  assert.equal(line, '{"v":3,"t":"hello","client":"extension","pk":"' + PK +
    '","cnonce":"' + CNONCE + '","origin":"https://example.com"}');
  const state = await until("the offer", async () => {
    const s = await port.state(helloPort);
    return s.messages.length > 0 && s;
  });
  assert.deepEqual(state.messages, [JSON.stringify(OFFER)]);
});

test("a second message on the same port is relayed too", async () => {
  await port.post(helloPort, { v: 3, t: "prove", sig: SIG, origin: "https://dropped.example" });
  const state = await until("the grant", async () => {
    const s = await port.state(helloPort);
    return s.messages.length > 1 && s;
  });
  assert.deepEqual(hub.received(helloConnection).slice(1), [`{"v":3,"t":"prove","sig":"${SIG}"}`]);
  assert.deepEqual(state.messages.slice(1), [JSON.stringify(GRANT)]);
  assert.equal(state.disconnected, false);
});

test("the extension disconnecting ends the relay and the hub sees the close", async () => {
  assert.equal(relaysOf(hostBinary).length, 1);
  await port.close(helloPort);
  await until("the hub to see the close", () => hub.closed(helloConnection));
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
