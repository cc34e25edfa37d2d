// Independent OPC UA test client (node-opcua): asks a server about nodes that do not exist, one
// probe per namespace, and reports the status of every answer by name.
// Usage: node unknown_nodes_client.js <endpoint-url> [options as JSON]
//   options: { "probes": [ { "node": "ns=2;s=NoSuchNode",        a node no manager holds
//                            "method": "ns=2;s=NoSuchMethod",    a method no manager holds
//                            "object": "ns=2;s=Intake.P101" } ] } a known object (optional)
// Prints one line "RESULT {json}": { probes: [ { read, write, callUnknownObject, callKnownObject,
// browse, historyRead, createMonitoredItems } ] }. Every wait is bounded; the process exits by itself.
"use strict";
const {
  AttributeIds, DataType, TimestampsToReturn, MonitoringMode, ReadRawModifiedDetails, HistoryReadRequest,
} = require("node-opcua");
const { withTimeout, watchdog, createClient, runSession } = require("./peer_client");

async function probe(session, subscriptionId, p) {
  const out = {};
  const read = await withTimeout(session.read([{ nodeId: p.node, attributeId: AttributeIds.Value }]), 10000, "read");
  out.read = read[0].statusCode.name;
  const written = await withTimeout(session.write([{
    nodeId: p.node, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Double, value: 1.5 } },
  }]), 10000, "write");
  out.write = written[0].name;
  const calls = [{ objectId: p.node, methodId: p.method, inputArguments: [] }];
  if (p.object) calls.push({ objectId: p.object, methodId: p.method, inputArguments: [] });
  const called = await withTimeout(session.call(calls), 10000, "call");
  out.callUnknownObject = called[0].statusCode.name;
  if (p.object) out.callKnownObject = called[1].statusCode.name;
  const browsed = await withTimeout(session.browse(p.node), 10000, "browse");
  out.browse = browsed.statusCode.name;
  const now = new Date();
  const request = new HistoryReadRequest({
    historyReadDetails: new ReadRawModifiedDetails({
      startTime: new Date(now.getTime() - 3600 * 1000), endTime: now, numValuesPerNode: 0, returnBounds: false,
    }),
    timestampsToReturn: TimestampsToReturn.Both,
    nodesToRead: [{ nodeId: p.node }],
  });
  const history = await withTimeout(session.performMessageTransaction(request), 10000, "history read");
  out.historyRead = history.results[0].statusCode.name;
  const created = await withTimeout(session.createMonitoredItems({
    subscriptionId,
    timestampsToReturn: TimestampsToReturn.Both,
    itemsToCreate: [{
      itemToMonitor: { nodeId: p.node, attributeId: AttributeIds.Value },
      monitoringMode: MonitoringMode.Reporting,
      requestedParameters: { clientHandle: 1, samplingInterval: 250, queueSize: 1, discardOldest: true },
    }],
  }), 10000, "createMonitoredItems");
  out.createMonitoredItems = created.results[0].statusCode.name;
  return out;
}

async function main() {
  const [url, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  watchdog(90000, "unknown nodes client watchdog", 3);
  const out = { connected: false, steps: {}, probes: [] };
  const client = createClient({ name: "lumvar-interop-unknown-nodes", uri: "urn:lumvar:interop:unknown-nodes", pki: options.pki });
  await runSession(client, url, undefined, out, async (session) => {
    const subscription = await withTimeout(session.createSubscription({
      requestedPublishingInterval: 1000, requestedLifetimeCount: 60, requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0, publishingEnabled: false, priority: 0,
    }), 10000, "createSubscription");
    for (const p of options.probes || []) out.probes.push(await probe(session, subscription.subscriptionId, p));
  });
}

main();
