// Independent OPC UA test peer (node-opcua) for the interop tests.
// Usage: node server.js <port> <pki-folder>
// Prints "LISTENING <endpoint-url>" once it accepts connections; stops on SIGTERM,
// SIGINT or when its stdin closes (the test process died).
"use strict";
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, nodesets } = require("node-opcua");

async function main() {
  const port = parseInt(process.argv[2], 10);
  const pki = process.argv[3];
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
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
    userManager: {
      isValidUser: (user, password) => user === "operator" && password === "pump-station-7",
    },
    buildInfo: { productName: "lumvar-interop-peer" },
  });
  await server.initialize();
  await server.start();
  const url = server.getEndpointUrl();
  process.stdout.write(`LISTENING ${url}\n`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    try {
      await server.shutdown(0);
    } finally {
      process.exit(0);
    }
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
}

main().catch((err) => {
  process.stderr.write(`peer failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(2);
});
