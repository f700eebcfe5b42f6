// A minimal client of Firefox's Marionette remote protocol: "length:JSON" frames over TCP
// on loopback. Commands go out as [0, id, name, params]; answers come back as
// [1, id, error, result]. Each command waits a bounded time for its answer.
import net from "node:net";

export class Marionette {
  static async connect(port, timeoutMs) {
    const client = new Marionette(timeoutMs);
    await new Promise((resolve, reject) => {
      client.socket = net.connect({ host: "127.0.0.1", port }, resolve);
      client.socket.once("error", reject);
    });
    client.socket.on("data", (chunk) => client.#receive(chunk));
    client.socket.on("close", () => client.#fail(new Error("Marionette connection closed")));
    await client.#next("the Marionette greeting");
    return client;
  }

  constructor(timeoutMs) {
    this.timeoutMs = timeoutMs;
  }

  #buffer = Buffer.alloc(0);
  #frames = [];
  #waiting = null;
  #nextId = 1;
  #error = null;

  #receive(chunk) {
    this.#buffer = Buffer.concat([this.#buffer, chunk]);
    for (;;) {
      const colon = this.#buffer.indexOf(":");
      if (colon < 0) return;
      const length = Number(this.#buffer.subarray(0, colon).toString("ascii"));
      if (this.#buffer.length < colon + 1 + length) return;
      const body = this.#buffer.subarray(colon + 1, colon + 1 + length).toString("utf8");
      this.#buffer = this.#buffer.subarray(colon + 1 + length);
      this.#frames.push(JSON.parse(body));
      this.#wake();
    }
  }

  #fail(error) {
    this.#error ??= error;
    this.#wake();
  }

  #wake() {
    const waiting = this.#waiting;
    this.#waiting = null;
    waiting?.();
  }

  // The next frame from Firefox, or an error after the time limit.
  async #next(what) {
    const deadline = Date.now() + this.timeoutMs;
    while (this.#frames.length === 0) {
      if (this.#error) throw this.#error;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.#waiting = () => { clearTimeout(timer); resolve(); };
      });
    }
    return this.#frames.shift();
  }

  // Commands are sent one at a time, each after the previous one has been answered.
  command(name, params = {}) {
    const answer = this.#queue.then(() => this.#send(name, params));
    this.#queue = answer.catch(() => {});
    return answer;
  }

  #queue = Promise.resolve();

  async #send(name, params) {
    const id = this.#nextId++;
    const text = JSON.stringify([0, id, name, params]);
    this.socket.write(`${Buffer.byteLength(text)}:${text}`);
    for (;;) {
      const [type, answerId, error, result] = await this.#next(`the answer to ${name}`);
      if (type !== 1 || answerId !== id) continue;
      if (error) throw new Error(`${name}: ${error.error}: ${error.message}`);
      return result?.value !== undefined && Object.keys(result).length === 1 ? result.value : result;
    }
  }

  close() {
    this.socket.destroy();
  }
}
