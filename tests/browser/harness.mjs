// What both browser suites share: the fixed example messages, bounded waiting, the
// development hub run in the suite's temporary HOME, and the exchange both suites open with.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../..");
export const installHost = path.join(sourceDir, "scripts/install-host");
const devHub = path.join(sourceDir, "tools/dev-hub");

export const WAIT_MS = 10_000;

// Fixed example values that pass the relay's form tests.
export const PK = "MCowBQYDK2VwAyEA" + "A".repeat(43) + "=";
export const HUB_PK = "MCowBQYDK2VwAyEA" + "B".repeat(43) + "=";
export const CNONCE = "c".repeat(42) + "-";
export const SNONCE = "s".repeat(42) + "_";
export const CODE = "C".repeat(43);
export const SIG = "S".repeat(86) + "==";
export const HELLO = { v: 3, t: "hello", pk: PK, cnonce: CNONCE, origin: "https://example.com" };
export const OFFER = { v: 3, t: "offer", hub_pk: HUB_PK, snonce: SNONCE };
export const GRANT = { v: 3, t: "grant", code: CODE, expires_in: 300, sig: SIG };
export const REPLIES = { hello: OFFER, prove: GRANT };

export async function until(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One dev-hub process and the events it logs, by connection number.
export class Hub {
  static async start(home, replies) {
    const file = path.join(home, `replies-${Date.now()}.json`);
    fs.writeFileSync(file, JSON.stringify(replies));
    const hub = new Hub();
    // The dev hub asks the doctor where the relay looks: the one of this build, when named.
    const doctor = process.env.HALVORA_DOCTOR_BINARY ? ["--doctor", process.env.HALVORA_DOCTOR_BINARY] : [];
    hub.process = spawn("python3", [devHub, ...doctor, "--replies", file], {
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

// The exchange both suites open with, on one port: a hello reaches the hub as the exact line and
// the offer comes back as sent, then a prove and its grant. `session()` gives the suite's port
// driver and hub once its set-up has run; the returned object holds the port and its hub
// connection for the tests that follow.
export function exchangeTests(test, session) {
  const opened = { port: undefined, connection: undefined };

  test("a hello reaches the hub as the exact line and the offer comes back as sent", async () => {
    const { port, hub } = session();
    const before = hub.opened().length;
    opened.port = await port.open();
    await port.post(opened.port, HELLO);
    opened.connection = await until("the relay to connect", () => hub.opened()[before]);
    const [line] = await until("the hello line", () => hub.received(opened.connection).length > 0 &&
      hub.received(opened.connection));
    assert.equal(line, '{"v":3,"t":"hello","client":"extension","pk":"' + PK +
      '","cnonce":"' + CNONCE + '","origin":"https://example.com"}');
    const state = await until("the offer", async () => {
      const s = await port.state(opened.port);
      return s.messages.length > 0 && s;
    });
    assert.deepEqual(state.messages, [JSON.stringify(OFFER)]);
  });

  test("a second message on the same port is relayed too", async () => {
    const { port, hub } = session();
    await port.post(opened.port, { v: 3, t: "prove", sig: SIG, origin: "https://dropped.example" });
    const state = await until("the grant", async () => {
      const s = await port.state(opened.port);
      return s.messages.length > 1 && s;
    });
    assert.deepEqual(hub.received(opened.connection).slice(1), [`{"v":3,"t":"prove","sig":"${SIG}"}`]);
    assert.deepEqual(state.messages.slice(1), [JSON.stringify(GRANT)]);
    assert.equal(state.disconnected, false);
  });

  return opened;
}
