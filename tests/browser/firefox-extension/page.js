// Test harness inside the browser: the test drives these functions through
// WebDriver:ExecuteScript and reads back what each native-messaging port saw.
const ports = new Map();
let nextPort = 1;

window.hv = {
  // Other host names are test hosts beside the relay.
  open(name = "com.halvora.relay") {
    const id = nextPort++;
    const port = browser.runtime.connectNative(name);
    const record = { port, messages: [], disconnected: false, error: null };
    port.onMessage.addListener((message) => record.messages.push(message));
    port.onDisconnect.addListener((p) => {
      record.disconnected = true;
      record.error = p.error ? p.error.message : null;
    });
    ports.set(id, record);
    return id;
  },
  // A port whose host has already ended refuses messages; the test then sees it disconnected.
  post(id, message) {
    const record = ports.get(id);
    if (record.disconnected) return;
    try {
      record.port.postMessage(message);
    } catch (error) {
      if (!record.disconnected) throw error;
    }
  },
  close(id) {
    ports.get(id).port.disconnect();
  },
  // Messages are returned as JSON texts so that member order survives the trip.
  state(id) {
    const { messages, disconnected, error } = ports.get(id);
    return { messages: messages.map((m) => JSON.stringify(m)), disconnected, error };
  },
};
