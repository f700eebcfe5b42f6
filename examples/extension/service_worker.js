// A minimal extension that talks to the hub through halvora-relay. Clicking its toolbar button
// opens a native-messaging port, sends one "hello" and shows the first answer on the button
// (its badge and title) and in the console. Chromium runs this file as the extension's service
// worker, Firefox as its background script (manifest.json names it both ways); both know the
// chrome.* names used here.
//
// The relay forwards a message only when every member has exactly the form it requires, and
// otherwise ends the port without a word: Chromium reports "Native host has exited." in
// runtime.lastError, Firefox gives no text at all (the port's error is null). Check a message with
//   halvora-relay-doctor --check-request FILE
// to see which member breaks which rule; the protocol reference (docs/protocol.md, installed as
// protocol.md two directories above this one) lists them all.

const HOST = "com.halvora.relay";

function base64(bytes) {
  return btoa(String.fromCharCode(...new Uint8Array(bytes)));
}

// URL-safe Base64 without padding: nonces are 32 random bytes in 43 characters.
function base64url(bytes) {
  return base64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// An Ed25519 key pair made once per service worker run; a real extension keeps its key.
let keyPair;
async function publicKey() {
  keyPair ??= await crypto.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"]);
  // A SubjectPublicKeyInfo in standard Base64: 60 characters starting "MCowBQYDK2VwAyEA".
  return base64(await crypto.subtle.exportKey("spki", keyPair.publicKey));
}

// Sends one "hello" on a new port; resolves with the hub's first answer, or rejects when the
// port closes before one arrives (no hub, or a message the relay refused).
async function sayHello(origin = "https://example.com") {
  const hello = {
    v: 3,
    t: "hello",
    pk: await publicKey(),
    cnonce: base64url(crypto.getRandomValues(new Uint8Array(32))),
    origin, // exactly as new URL(href).origin writes it: no path, not even "/"
  };
  return new Promise((resolve, reject) => {
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((answer) => {
      port.disconnect();
      resolve(answer);
    });
    // Chromium says why in runtime.lastError, Firefox in the port's error when it knows; when the
    // relay just ends (no hub, or a message it refused) Firefox's error is null.
    port.onDisconnect.addListener((closed) => {
      const why = chrome.runtime.lastError?.message ?? closed.error?.message;
      reject(new Error(why ?? "the relay closed the port"));
    });
    port.postMessage(hello);
  });
}

// Says hello and shows the outcome on the toolbar button.
async function helloAndShow() {
  try {
    const answer = await sayHello();
    console.log("halvora hub answered", answer);
    await chrome.action.setBadgeText({ text: answer.t === "offer" ? "ok" : answer.t });
    await chrome.action.setTitle({ title: `The hub answered: ${JSON.stringify(answer)}` });
    return answer;
  } catch (error) {
    console.warn("no answer from the halvora hub:", error.message);
    await chrome.action.setBadgeText({ text: "!" });
    await chrome.action.setTitle({ title: `No answer: ${error.message}` });
    throw error;
  }
}

chrome.action.onClicked.addListener(() => helloAndShow().catch(() => {}));
globalThis.helloAndShow = helloAndShow; // for the console, and for the browser tests
