// Runs the steps that config.json (written by the test) lists, each through the messaging host,
// and posts every reply to the test's own server on 127.0.0.1.
const HOST = "com.velloran.host";

function send(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      resolve(chrome.runtime.lastError ? { lastError: chrome.runtime.lastError.message } : reply);
    });
  });
}

function overPort(messages) {
  return new Promise((resolve) => {
    const port = chrome.runtime.connectNative(HOST);
    const replies = [];
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === messages.length) {
        port.disconnect();
        resolve(replies);
      }
    });
    port.onDisconnect.addListener(() => {
      resolve(replies.concat([{ lastError: chrome.runtime.lastError ? chrome.runtime.lastError.message : "closed" }]));
    });
    for (const m of messages) port.postMessage(m);
  });
}

async function cookieHeader(url) {
  const cookies = await chrome.cookies.getAll({ url });
  return {
    header: cookies.map((c) => `${c.name}=${c.value}`).join("; "),
    jar: cookies.map((c) => ({ domain: c.domain, path: c.path, secure: c.secure, httpOnly: c.httpOnly,
                               expires: c.expirationDate || 0, name: c.name, value: c.value })),
  };
}

async function run() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  const results = [];
  for (const step of config.steps) {
    let reply;
    if (step.port) {
      reply = await overPort(step.port);
    } else if (step.cookie) {
      await chrome.cookies.set({ url: step.cookie.url, name: step.cookie.name, value: step.cookie.value });
      const { header, jar } = await cookieHeader(step.cookie.url);
      reply = await send({ ...step.message, cookies: header, cookieJar: jar });
    } else {
      reply = await send(step.message);
    }
    results.push({ name: step.name, reply });
  }
  await fetch(config.report, { method: "POST", body: JSON.stringify(results) });
}

run().catch((e) => fetch("http://127.0.0.1/" + encodeURIComponent(String(e))));
