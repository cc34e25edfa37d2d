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
const { AttributeIds } = require("node-opcua");
const { withTimeout, sleep, watchdog, createClient, runSession } = require("./peer_client");

async function main() {
  const [url, policyName, modeName, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { connected: false, steps: {} };
  const client = createClient({ uri: "urn:lumvar:interop:node-client", pki: options.pki, policy: policyName, mode: modeName }, {
    defaultSecureTokenLifetime: options.tokenLifetimeMs || 60000,
    requestedSessionTimeout: options.sessionTimeoutMs || 60000,
  });
  let renewals = 0;
  client.on("security_token_renewed", () => { renewals += 1; });
  const identity = options.user ? { type: 1, userName: options.user, password: options.password } : undefined;
  await runSession(client, url, identity, out, async (session) => {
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
      return "keep";
    }
    return "close";
  });
}

watchdog(90000, "client script timed out", 2);
main();
