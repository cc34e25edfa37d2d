// Independent OPC UA test client (node-opcua) for the subscriptions of our server. One user
// name session on a None channel: a subscription with data items on the plant's variables and
// an event item with a where clause on the tank, writes that change the values (and make the
// server emit events), ModifySubscription, SetPublishingMode, SetMonitoringMode,
// DeleteMonitoredItems, then TransferSubscriptions to a second session of the same user.
// Prints one line "RESULT {json}".
// Usage: node subscriptions_client.js <endpoint-url> <options as JSON>
//   options: { "user": "...", "password": "...", "pki": "/tmp/..." }
// Every wait is bounded; the process exits by itself.
"use strict";
const {
  AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, DataType, MonitoringMode, EventFilter, ContentFilter, FilterOperator,
  SimpleAttributeOperand, LiteralOperand, Variant, resolveNodeId,
} = require("node-opcua");
const { withTimeout, sleep, waitFor, watchdog, createClient, runSession } = require("./peer_client");

function field(name) {
  return new SimpleAttributeOperand({
    typeDefinitionId: resolveNodeId("BaseEventType"),
    browsePath: [{ namespaceIndex: 0, name }],
    attributeId: AttributeIds.Value,
  });
}

// Severity and Message of events whose Severity is above 500.
function severeEvents() {
  return new EventFilter({
    selectClauses: [field("Severity"), field("Message")],
    whereClause: new ContentFilter({
      elements: [{
        filterOperator: FilterOperator.GreaterThan,
        filterOperands: [field("Severity"), new LiteralOperand({ value: new Variant({ dataType: DataType.UInt16, value: 500 }) })],
      }],
    }),
  });
}

async function write(session, nodeId, dataType, value) {
  const status = await withTimeout(session.write({
    nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } },
  }), 10000, "write");
  return status.name;
}

async function main() {
  const [url, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { connected: false, steps: {}, levels: [], counts: [], events: [] };
  const client = createClient({ uri: "urn:lumvar:interop:node-client", pki: options.pki });
  const identity = { type: 1, userName: options.user, password: options.password };
  await runSession(client, url, identity, out, async (session) => {
    const subscription = await withTimeout(ClientSubscription.create(session, {
      requestedPublishingInterval: 100, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
    }), 10000, "createSubscription");
    out.subscriptionId = subscription.subscriptionId;
    out.revisedInterval = subscription.publishingInterval;

    const parameters = { samplingInterval: 0, discardOldest: true, queueSize: 10 };
    const level = await withTimeout(ClientMonitoredItem.create(subscription,
      { nodeId: "ns=2;i=301", attributeId: AttributeIds.Value }, parameters, TimestampsToReturn.Both), 10000, "level item");
    level.on("changed", (dv) => out.levels.push(dv.value.value));
    const count = await withTimeout(ClientMonitoredItem.create(subscription,
      { nodeId: "ns=2;i=302", attributeId: AttributeIds.Value }, parameters, TimestampsToReturn.Both), 10000, "count item");
    count.on("changed", (dv) => out.counts.push(dv.value.value));
    const events = await withTimeout(ClientMonitoredItem.create(subscription,
      { nodeId: "ns=2;i=300", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, discardOldest: true, queueSize: 100, filter: severeEvents() }, TimestampsToReturn.Both),
      10000, "event item");
    events.on("changed", (fields) => out.events.push({ severity: fields[0].value, message: fields[1].value ? fields[1].value.text : null }));
    out.steps.items = "Good";

    // First values, then every written value in order; the tank emits an event per level
    // write, severe above 80.
    await waitFor(() => out.levels.length >= 1 && out.counts.length >= 1, 10000);
    for (const v of [10.5, 20.5, 90.5, 30.5]) {
      out.steps.write = await write(session, "ns=2;i=301", DataType.Double, v);
      await sleep(250);
    }
    for (let i = 1; i <= 3; i++) {
      await write(session, "ns=2;i=302", DataType.Int32, i);
      await sleep(250);
    }
    await waitFor(() => out.levels.includes(30.5) && out.counts.includes(3) && out.events.length >= 1, 10000);

    const modified = await withTimeout(session.modifySubscription({
      subscriptionId: subscription.subscriptionId, requestedPublishingInterval: 200, requestedLifetimeCount: 120,
      requestedMaxKeepAliveCount: 12, maxNotificationsPerPublish: 0, priority: 2,
    }), 10000, "modifySubscription");
    out.steps.modify = modified.responseHeader.serviceResult.name;
    out.modifiedInterval = modified.revisedPublishingInterval;
    const mode = await withTimeout(session.setPublishingMode(true, [subscription.subscriptionId, 999999]), 10000, "setPublishingMode");
    out.publishingMode = mode.map((s) => s.name);
    const monitoring = await withTimeout(session.setMonitoringMode({
      subscriptionId: subscription.subscriptionId, monitoringMode: MonitoringMode.Disabled,
      monitoredItemIds: [count.monitoredItemId, 999999],
    }), 10000, "setMonitoringMode");
    out.monitoringMode = monitoring.results.map((s) => s.name);
    const countsBefore = out.counts.length;
    await write(session, "ns=2;i=302", DataType.Int32, 100);
    await write(session, "ns=2;i=301", DataType.Double, 40.5);
    await waitFor(() => out.levels.includes(40.5), 10000);
    out.countsWhileDisabled = out.counts.length - countsBefore;
    const deleted = await withTimeout(session.deleteMonitoredItems({
      subscriptionId: subscription.subscriptionId, monitoredItemIds: [count.monitoredItemId, 999999],
    }), 10000, "deleteMonitoredItems");
    out.deleteItems = deleted.results.map((s) => s.name);

    // A second session of the same user takes the subscription over.
    const heir = await withTimeout(client.createSession(identity), 20000, "second session");
    const transfer = await withTimeout(heir.transferSubscriptions({
      subscriptionIds: [subscription.subscriptionId, 999999], sendInitialValues: true,
    }), 10000, "transferSubscriptions");
    out.transfer = transfer.results.map((r) => r.statusCode.name);
    const deleteSub = await withTimeout(heir.deleteSubscriptions({ subscriptionIds: [subscription.subscriptionId] }), 10000, "deleteSubscriptions");
    out.deleteSubscriptions = deleteSub.results.map((s) => s.name);
    await withTimeout(heir.close(), 10000, "close heir");
    try {
      await withTimeout(subscription.terminate(), 5000, "terminate");
    } catch (e) {
      // The subscription now belongs to nobody; the first session's answer does not matter.
    }
  });
}

watchdog(100000, "client script timed out", 2);
main();
