// Test peer for alarms and conditions (node-opcua): security None only.
// Usage: node alarms_server.js <port> <pki-folder>
// Prints "LISTENING <endpoint-url>" once it accepts connections; stops on SIGTERM,
// SIGINT or when its stdin closes.
//
// Address space, namespace 2 ("urn:lumvar:alarms"), string node ids:
//   Tank              an object whose events reach the Server object
//   Tank.Level        a Double, 90 from the start
//   Tank.LevelAlarm   an exclusive limit alarm on Tank.Level (high 80, low 20) with
//                     confirmation; active from the start, neither acknowledged nor confirmed
//   Unit.<i>.Level, Unit.<i>.LevelAlarm
//                     LUMVAR_PEER_EXTRA_ALARMS more of the same (0 when unset), each active
//                     from the start, each of the Unit objects an event source of the Server
"use strict";
const path = require("path");
const { quietOutput, serveUntilStopped, runPeer } = require("./peer_server");
const { OPCUAServer, OPCUACertificateManager, nodesets, SecurityPolicy, MessageSecurityMode, DataType, Variant } =
  require("node-opcua");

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
    buildInfo: { productName: "lumvar-alarms-peer" },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  addressSpace.installAlarmsAndConditionsService();
  const namespace = addressSpace.registerNamespace("urn:lumvar:alarms");
  const serverObject = addressSpace.rootFolder.objects.server;
  const tank = namespace.addObject({
    organizedBy: addressSpace.rootFolder.objects,
    browseName: "Tank",
    nodeId: "s=Tank",
    eventSourceOf: serverObject,
    eventNotifier: 1,
  });
  const level = namespace.addVariable({
    componentOf: tank,
    browseName: "Tank.Level",
    nodeId: "s=Tank.Level",
    dataType: "Double",
    value: new Variant({ dataType: DataType.Double, value: 50 }),
  });
  namespace.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
    browseName: "Tank.LevelAlarm",
    nodeId: "s=Tank.LevelAlarm",
    componentOf: tank,
    conditionSource: tank,
    conditionName: "LevelAlarm",
    inputNode: level,
    highLimit: 80,
    lowLimit: 20,
    optionals: ["ConfirmedState", "Confirm"],
  });
  level.setValueFromSource(new Variant({ dataType: DataType.Double, value: 90 }));
  const extra = parseInt(process.env.LUMVAR_PEER_EXTRA_ALARMS || "0", 10) || 0;
  for (let i = 0; i < extra; i++) {
    const unit = namespace.addObject({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: `Unit.${i}`,
      nodeId: `s=Unit.${i}`,
      eventSourceOf: serverObject,
      eventNotifier: 1,
    });
    const unitLevel = namespace.addVariable({
      componentOf: unit,
      browseName: `Unit.${i}.Level`,
      nodeId: `s=Unit.${i}.Level`,
      dataType: "Double",
      value: new Variant({ dataType: DataType.Double, value: 50 }),
    });
    namespace.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
      browseName: `Unit.${i}.LevelAlarm`,
      nodeId: `s=Unit.${i}.LevelAlarm`,
      componentOf: unit,
      conditionSource: unit,
      conditionName: "LevelAlarm",
      inputNode: unitLevel,
      highLimit: 80,
      lowLimit: 20,
    });
    unitLevel.setValueFromSource(new Variant({ dataType: DataType.Double, value: 90 }));
  }

  await server.start();
  serveUntilStopped(server);
}

runPeer(main);
