// Independent OPC UA test client (node-opcua) run against our server by the
// server interop tests. One session, then one line "RESULT {json}" on stdout.
// Usage: node client.js <endpoint-url> <policy> <mode> [options as JSON]
//   policy: None | Basic256Sha256 | Aes128_Sha256_RsaOaep | Aes256_Sha256_RsaPss | Basic128Rsa15 | Basic256
//   mode:   None | Sign | SignAndEncrypt
//   options: { "user": "...", "password": "...",      user name login (anonymous without)
//              "tokenLifetimeMs": 2000,                 short tokens: wait for one renewal
//              "pki": "/tmp/...",                       the client's own PKI folder
//              "sessionTimeoutMs": 1000,                requested session timeout
//              "outliveSession": true }                 idle past the timeout, then read again
// Every wait is bounded; the process exits by itself.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, OPCUACertificateManager } = require("node-opcua");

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

async function main() {
  const [url, policyName, modeName, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { connected: false, steps: {} };
  const certificateManager = options.pki
    ? new OPCUACertificateManager({ rootFolder: options.pki, automaticallyAcceptUnknownCertificate: true })
    : undefined;
  const client = OPCUAClient.create({
    applicationName: "lumvar-interop-node-client",
    applicationUri: "urn:lumvar:interop:node-client",
    securityMode: MessageSecurityMode[modeName],
    securityPolicy: SecurityPolicy[policyName],
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    defaultSecureTokenLifetime: options.tokenLifetimeMs || 60000,
    requestedSessionTimeout: options.sessionTimeoutMs || 60000,
    keepSessionAlive: false,
    clientCertificateManager: certificateManager,
  });
  let renewals = 0;
  client.on("security_token_renewed", () => { renewals += 1; });
  try {
    await withTimeout(client.connect(url), 20000, "connect");
    out.connected = true;
    const identity = options.user ? { type: 1, userName: options.user, password: options.password } : undefined;
    const session = await withTimeout(client.createSession(identity), 20000, "createSession");
    out.steps.session = "Good";
    const read = await withTimeout(session.read([
      { nodeId: "ns=0;i=2256", attributeId: AttributeIds.Value },
      { nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value },
    ]), 10000, "read");
    out.steps.status = read[0].statusCode.name;
    out.state = read[0].value && read[0].value.value ? read[0].value.value.state : null;
    out.steps.namespaces = read[1].statusCode.name;
    out.namespaces = read[1].value ? read[1].value.value : null;
    try {
      const browse = await withTimeout(session.browse("ns=0;i=84"), 10000, "browse");
      out.steps.browse = browse.statusCode.name;
      out.references = (browse.references || []).map((r) => r.browseName.toString());
    } catch (e) {
      out.steps.browse = String(e.message || e);
    }
    if (options.tokenLifetimeMs) {
      const deadline = Date.now() + Math.max(5000, options.tokenLifetimeMs * 3);
      while (renewals === 0 && Date.now() < deadline) await sleep(100);
      out.renewals = renewals;
      const again = await withTimeout(session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value }), 10000, "read after renewal");
      out.steps.afterRenewal = again.statusCode.name;
    }
    if (options.outliveSession) {
      out.sessionBefore = session.sessionId.toString();
      out.revisedTimeout = session.timeout;
      await sleep((options.sessionTimeoutMs || 1000) * 2 + 500);
      try {
        const late = await withTimeout(session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value }), 10000, "late read");
        out.steps.late = late.statusCode.name;
        // node-opcua recreates a session the server refused and repeats the request.
        out.sessionAfter = session.sessionId.toString();
      } catch (e) {
        out.steps.late = String(e.message || e);
      }
    } else {
      await withTimeout(session.close(), 10000, "closeSession");
      out.steps.close = "Good";
    }
  } catch (e) {
    out.error = String(e.message || e);
  }
  try {
    await withTimeout(client.disconnect(), 10000, "disconnect");
  } catch (e) {
    out.disconnectError = String(e.message || e);
  }
  result(out);
  process.exit(0);
}

setTimeout(() => {
  result({ error: "client script timed out" });
  process.exit(2);
}, 90000).unref();
main();
