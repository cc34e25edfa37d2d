// What the node-opcua test clients share: the one result line, bounded waits, and the life of
// their one session (connect, session, the script's steps, close, disconnect, the result line,
// exit). Every wait is bounded; a script that hangs anyway is ended by its watchdog.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager } = require("node-opcua");

function result(r) {
  process.stdout.write("RESULT " + JSON.stringify(r) + "\n");
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(what + " timed out")), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(predicate, ms) {
  const deadline = Date.now() + ms;
  while (!predicate() && Date.now() < deadline) await sleep(50);
  return predicate();
}

// Prints `text` as the result, beside what `progress` holds by then, and exits with `code` if the
// script is still running after `ms`.
function watchdog(ms, text, code, progress = {}) {
  setTimeout(() => {
    result(Object.assign({}, progress, { error: text }));
    process.exit(code);
  }, ms).unref();
}

// A client that tries once. `o`: { name, uri, pki (the client's own PKI folder), policy, mode
// (names, None by default) } and `extra` OPCUAClient options.
function createClient(o, extra = {}) {
  const certificateManager = o.pki
    ? new OPCUACertificateManager({ rootFolder: o.pki, automaticallyAcceptUnknownCertificate: true })
    : undefined;
  return OPCUAClient.create({
    applicationName: o.name || "lumvar-interop-node-client",
    applicationUri: o.uri,
    securityMode: MessageSecurityMode[o.mode || "None"],
    securityPolicy: SecurityPolicy[o.policy || "None"],
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    keepSessionAlive: false,
    clientCertificateManager: certificateManager,
    ...extra,
  });
}

// Connects, opens a session for `identity` (anonymous when undefined) and runs `steps(session)`;
// closes the session unless the steps return "keep", disconnects, prints `out` and exits.
// Marks out.connected and out.steps.session / close as each happens; a failure lands in out.error.
async function runSession(client, url, identity, out, steps, disconnectWaitMs = 10000) {
  out.steps = out.steps || {};
  try {
    await withTimeout(client.connect(url), 20000, "connect");
    out.connected = true;
    const session = await withTimeout(client.createSession(identity), 20000, "createSession");
    out.steps.session = "Good";
    const after = await steps(session);
    if (after !== "keep") {
      await withTimeout(session.close(), 10000, "closeSession");
      out.steps.close = "Good";
    }
  } catch (e) {
    out.error = String(e.message || e);
  }
  try {
    await withTimeout(client.disconnect(), disconnectWaitMs, "disconnect");
  } catch (e) {
    out.disconnectError = String(e.message || e);
  }
  result(out);
  process.exit(0);
}

module.exports = { result, withTimeout, sleep, waitFor, watchdog, createClient, runSession };
