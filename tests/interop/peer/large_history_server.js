// Test peer for the large answers a plant's server sends (node-opcua): security None.
// Usage: node large_history_server.js <port> <pki-folder>
// Prints "LISTENING <endpoint-url>" once it accepts connections; stops on SIGTERM,
// SIGINT or when its stdin closes.
//
// Address space, namespace 2 ("urn:lumvar:large"), string node ids:
//   History.Large   historizing Double with 60,000 stored values 0 .. 59999, one per second
//                   from 2024-01-01T00:00:00Z: one raw page of them is some 1.8 MB.
"use strict";
const path = require("path");
const { quietOutput, serveUntilStopped, runPeer } = require("./peer_server");
const {
  OPCUAServer,
  OPCUACertificateManager,
  nodesets,
  SecurityPolicy,
  MessageSecurityMode,
  DataType,
  Variant,
  DataValue,
  StatusCodes,
} = require("node-opcua");

const kValues = 60000;

async function addHistory(addressSpace, namespace, folder) {
  const large = namespace.addVariable({
    organizedBy: folder,
    browseName: "History.Large",
    nodeId: "s=History.Large",
    dataType: "Double",
    accessLevel: "CurrentRead | HistoryRead",
    userAccessLevel: "CurrentRead | HistoryRead",
    value: new Variant({ dataType: DataType.Double, value: 0 }),
  });
  addressSpace.installHistoricalDataNode(large, { maxOnlineValues: kValues });
  // Installing records the current value; the archive holds the stored values alone.
  const historian = large.varHistorian;
  historian._timeline = new historian._timeline.constructor();
  historian.lastDate = new Date(1600, 0, 1, 0, 0, 0);
  const start = Date.UTC(2024, 0, 1, 0, 0, 0);
  for (let i = 0; i < kValues; ++i) {
    const t = new Date(start + i * 1000);
    await historian.push(
      new DataValue({
        value: new Variant({ dataType: DataType.Double, value: i }),
        statusCode: StatusCodes.Good,
        sourceTimestamp: t,
        serverTimestamp: t,
      })
    );
  }
}

quietOutput();

async function main() {
  const port = parseInt(process.argv[2], 10);
  const pki = process.argv[3];
  const serverCertificateManager = new OPCUACertificateManager({
    automaticallyAcceptUnknownCertificate: true,
    rootFolder: path.join(pki, "server"),
  });
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    resourcePath: "/lumvar-peer",
    nodeset_filename: [nodesets.standard],
    serverCertificateManager,
    allowAnonymous: true,
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    maxMessageSize: 16 * 1024 * 1024,
    maxChunkCount: 256,
    buildInfo: { productName: "lumvar-large-history-peer" },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.registerNamespace("urn:lumvar:large");
  const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Large", nodeId: "s=Large" });
  await addHistory(addressSpace, namespace, folder);

  await server.start();
  serveUntilStopped(server);
}

runPeer(main);
