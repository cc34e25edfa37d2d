// Test peer for the client service tests (node-opcua): security None, and
// Basic256Sha256 SignAndEncrypt (client certificates accepted unseen).
// Usage: node services_server.js <port> <pki-folder>
// Prints "LISTENING <endpoint-url>" once it accepts connections; stops on SIGTERM,
// SIGINT or when its stdin closes.
//
// Address space, namespace 2 ("urn:lumvar:services"), all string node ids:
//   Scalar.<Type> and Array.<Type>  writable variables of every built-in type
//   Methods / Methods.Add           Add(a: Double, b: Double) -> sum: Double
//   History.Level                   historizing Double with 200 stored values,
//                                   one per second from 2024-01-01T00:00:00Z
//   Big                             a folder with 2,500 children Big.0 .. Big.2499
//   Dynamic.0 .. Dynamic.999        Doubles that change every 100 ms
//   Dynamic.Step                    a Double that grows by 1 every 100 ms
// The server object raises a BaseEventType event every 200 ms. Browse hands out
// at most 1,000 references per node, whatever the client asks for.
// With LUMVAR_PEER_REFUSE_SUBSCRIPTIONS naming a file, the server acts as one at its limit of
// subscriptions while that file exists: every CreateSubscription gets BadTooManySubscriptions.
// With LUMVAR_PEER_DROP_SUBSCRIPTIONS naming a file, each time that file appears the server lets go
// of every subscription of every session (the sessions live on), then removes the file.
"use strict";
const fs = require("fs");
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
  VariantArrayType,
  DataValue,
  StatusCodes,
  NodeId,
  QualifiedName,
  LocalizedText,
} = require("node-opcua");

const kMaxReferencesPerNode = 1000;
const original = OPCUAServer.prototype._on_BrowseRequest;
OPCUAServer.prototype._on_BrowseRequest = function (message, channel) {
  const r = message.request;
  if (!r.requestedMaxReferencesPerNode || r.requestedMaxReferencesPerNode > kMaxReferencesPerNode) {
    r.requestedMaxReferencesPerNode = kMaxReferencesPerNode;
  }
  return original.call(this, message, channel);
};

const scalars = [
  ["Boolean", DataType.Boolean, true],
  ["SByte", DataType.SByte, -12],
  ["Byte", DataType.Byte, 200],
  ["Int16", DataType.Int16, -1234],
  ["UInt16", DataType.UInt16, 54321],
  ["Int32", DataType.Int32, -123456789],
  ["UInt32", DataType.UInt32, 3123456789],
  ["Int64", DataType.Int64, [0x7fffffff, 0xffffffff]],
  ["UInt64", DataType.UInt64, [0x1, 0x2]],
  ["Float", DataType.Float, 1.5],
  ["Double", DataType.Double, 3.25],
  ["String", DataType.String, "Grüße"],
  ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))],
  ["Guid", DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
  ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3, 250])],
  ["XmlElement", DataType.XmlElement, "<a>b</a>"],
  ["NodeId", DataType.NodeId, new NodeId(NodeId.NodeIdType.NUMERIC, 2258, 0)],
  ["ExpandedNodeId", DataType.ExpandedNodeId, new NodeId(NodeId.NodeIdType.STRING, "X", 1)],
  ["StatusCode", DataType.StatusCode, StatusCodes.BadNodeIdUnknown],
  ["QualifiedName", DataType.QualifiedName, new QualifiedName({ namespaceIndex: 1, name: "Tank" })],
  ["LocalizedText", DataType.LocalizedText, new LocalizedText({ locale: "en", text: "Level" })],
];

function addVariables(namespace, folder) {
  for (const [name, dataType, value] of scalars) {
    namespace.addVariable({
      organizedBy: folder,
      browseName: `Scalar.${name}`,
      nodeId: `s=Scalar.${name}`,
      dataType: DataType[dataType],
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }),
    });
    namespace.addVariable({
      organizedBy: folder,
      browseName: `Array.${name}`,
      nodeId: `s=Array.${name}`,
      dataType: DataType[dataType],
      valueRank: 1,
      arrayDimensions: [0],
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      value: new Variant({ dataType, arrayType: VariantArrayType.Array, value: [value, value] }),
    });
  }
}

function addMethod(namespace, folder) {
  const methods = namespace.addObject({ organizedBy: folder, browseName: "Methods", nodeId: "s=Methods" });
  const add = namespace.addMethod(methods, {
    browseName: "Add",
    nodeId: "s=Methods.Add",
    inputArguments: [
      { name: "a", dataType: DataType.Double },
      { name: "b", dataType: DataType.Double },
    ],
    outputArguments: [{ name: "sum", dataType: DataType.Double }],
  });
  add.bindMethod((inputArguments, context, callback) => {
    const sum = inputArguments[0].value + inputArguments[1].value;
    callback(null, {
      statusCode: StatusCodes.Good,
      outputArguments: [{ dataType: DataType.Double, value: sum }],
    });
  });
}

async function addHistory(addressSpace, namespace, folder) {
  const level = namespace.addVariable({
    organizedBy: folder,
    browseName: "History.Level",
    nodeId: "s=History.Level",
    dataType: "Double",
    accessLevel: "CurrentRead | HistoryRead",
    userAccessLevel: "CurrentRead | HistoryRead",
    value: new Variant({ dataType: DataType.Double, value: 0 }),
  });
  addressSpace.installHistoricalDataNode(level, { maxOnlineValues: 1000 });
  // Installing records the current value; start the archive from the stored values alone.
  const historian = level.varHistorian;
  historian._timeline = new historian._timeline.constructor();
  historian.lastDate = new Date(1600, 0, 1, 0, 0, 0);
  const start = Date.UTC(2024, 0, 1, 0, 0, 0);
  for (let i = 0; i < 200; ++i) {
    const t = new Date(start + i * 1000);
    await level.varHistorian.push(
      new DataValue({
        value: new Variant({ dataType: DataType.Double, value: i }),
        statusCode: StatusCodes.Good,
        sourceTimestamp: t,
        serverTimestamp: t,
      })
    );
  }
}

function addBigFolder(namespace, folder) {
  const big = namespace.addFolder(folder, { browseName: "Big", nodeId: "s=Big" });
  for (let i = 0; i < 2500; ++i) {
    namespace.addVariable({
      organizedBy: big,
      browseName: `Big.${i}`,
      nodeId: `s=Big.${i}`,
      dataType: "Int32",
      value: new Variant({ dataType: DataType.Int32, value: i }),
    });
  }
}

function addDynamic(namespace, folder) {
  const dynamic = namespace.addFolder(folder, { browseName: "Dynamic", nodeId: "s=Dynamic" });
  const values = new Array(1000).fill(0);
  const nodes = [];
  for (let i = 0; i < 1000; ++i) {
    nodes.push(
      namespace.addVariable({
        organizedBy: dynamic,
        browseName: `Dynamic.${i}`,
        nodeId: `s=Dynamic.${i}`,
        dataType: "Double",
        value: new Variant({ dataType: DataType.Double, value: 0 }),
      })
    );
  }
  const step = namespace.addVariable({
    organizedBy: dynamic,
    browseName: "Dynamic.Step",
    nodeId: "s=Dynamic.Step",
    dataType: "Double",
    value: new Variant({ dataType: DataType.Double, value: 0 }),
  });
  let counter = 0;
  return setInterval(() => {
    counter += 1;
    for (let i = 0; i < nodes.length; ++i) {
      values[i] += 1;
      nodes[i].setValueFromSource(new Variant({ dataType: DataType.Double, value: values[i] }));
    }
    step.setValueFromSource(new Variant({ dataType: DataType.Double, value: counter }));
  }, 100);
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
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
    serverCapabilities: { maxBrowseContinuationPoints: 100 },
    buildInfo: { productName: "lumvar-services-peer" },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.registerNamespace("urn:lumvar:services");
  const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: "Services", nodeId: "s=Services" });
  addVariables(namespace, folder);
  addMethod(namespace, folder);
  await addHistory(addressSpace, namespace, folder);
  addBigFolder(namespace, folder);
  const timer = addDynamic(namespace, folder);
  const serverObject = addressSpace.rootFolder.objects.server;
  let eventCount = 0;
  const events = setInterval(() => {
    eventCount += 1;
    serverObject.raiseEvent("BaseEventType", {
      message: { dataType: DataType.LocalizedText, value: { text: `event ${eventCount}` } },
      severity: { dataType: DataType.UInt16, value: 500 },
    });
  }, 200);

  await server.start();
  let refusals;
  const refuseFile = process.env.LUMVAR_PEER_REFUSE_SUBSCRIPTIONS;
  if (refuseFile) {
    const capabilities = server.engine.serverCapabilities;
    const limit = capabilities.maxSubscriptions;
    const follow = () => {
      capabilities.maxSubscriptions = fs.existsSync(refuseFile) ? 0 : limit;
    };
    follow();
    refusals = setInterval(follow, 50);
  }
  let drops;
  const dropFile = process.env.LUMVAR_PEER_DROP_SUBSCRIPTIONS;
  if (dropFile) {
    const sessions = new Set();
    server.on("session_activated", (session) => sessions.add(session));
    server.on("session_closed", (session) => sessions.delete(session));
    drops = setInterval(() => {
      if (!fs.existsSync(dropFile)) return;
      for (const session of sessions) {
        for (const subscription of [...session.publishEngine.subscriptions]) {
          session.deleteSubscription(subscription.id);
        }
      }
      fs.rmSync(dropFile, { force: true });
    }, 50);
  }
  serveUntilStopped(server, () => {
    clearInterval(timer);
    clearInterval(events);
    if (refusals) clearInterval(refusals);
    if (drops) clearInterval(drops);
  });
}

runPeer(main);
