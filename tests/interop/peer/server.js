// Independent OPC UA test peer (node-opcua) for the interop tests.
// Usage: node server.js <port> <pki-folder>
// Prints "LISTENING <endpoint-url>" once it accepts connections; stops on SIGTERM,
// SIGINT or when its stdin closes (the test process died). SIGUSR2 drops every
// client connection at once while sessions stay alive.
//
// Settings from the environment (all optional):
//   LUMVAR_PEER_USER / LUMVAR_PEER_PASSWORD   the one accepted user name login
//                                             ("operator" / "pump-station-7")
//   LUMVAR_PEER_TOKEN_LIFETIME_MS             longest secure channel token lifetime the
//                                             server grants (also lowers its minimum)
//   LUMVAR_PEER_REJECT_UNKNOWN_CLIENTS=1      refuse client certificates it does not trust
"use strict";
const path = require("path");
const { quietOutput, serveUntilStopped, runPeer } = require("./peer_server");
const { OPCUAServer, OPCUACertificateManager, nodesets, SecurityPolicy, MessageSecurityMode } = require("node-opcua");
const { ServerSecureChannelLayer } = require("node-opcua-secure-channel");

const peerUser = process.env.LUMVAR_PEER_USER || "operator";
const peerPassword = process.env.LUMVAR_PEER_PASSWORD || "pump-station-7";
const tokenLifetime = parseInt(process.env.LUMVAR_PEER_TOKEN_LIFETIME_MS || "0", 10);
const rejectUnknownClients = process.env.LUMVAR_PEER_REJECT_UNKNOWN_CLIENTS === "1";

async function main() {
  const port = parseInt(process.argv[2], 10);
  const pki = process.argv[3];
  if (tokenLifetime > 0) {
    ServerSecureChannelLayer.g_MinimumSecureTokenLifetime = Math.min(tokenLifetime, 1000);
  }
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: !rejectUnknownClients,
    rootFolder: path.join(pki, "server"),
  });
  const userCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "user"),
  });
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    resourcePath: "/lumvar-peer",
    nodeset_filename: [nodesets.standard],
    serverCertificateManager,
    userCertificateManager,
    allowAnonymous: true,
    securityPolicies: [
      SecurityPolicy.None,
      SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss,
    ],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    ...(tokenLifetime > 0 ? { defaultSecureTokenLifetime: tokenLifetime } : {}),
    userManager: {
      isValidUser: (user, password) => user === peerUser && password === peerPassword,
    },
    buildInfo: { productName: "lumvar-interop-peer" },
  });
  await server.initialize();
  await server.start();
  // The harness stops reading stdout once it has the URL: later log lines go to stderr.
  quietOutput();
  serveUntilStopped(server);
  console.log = (...args) => process.stderr.write(args.join(" ") + "\n");
  process.on("SIGUSR2", () => {
    for (const endpoint of server.endpoints) endpoint.abruptlyInterruptChannels();
  });
}

runPeer(main);
