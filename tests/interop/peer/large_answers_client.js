// Independent OPC UA test client (node-opcua, default transport settings) that takes answers of
// many chunks: a Read of many standard variables, and a ConditionRefresh into many event items
// whose filters select many fields. One session, then one line "RESULT {json}" on stdout.
// Usage: node large_answers_client.js <endpoint-url> [options as JSON]
//   options: { "pki": "/tmp/...",   the client's own PKI folder
//              "reads": 10000,      values in the one Read
//              "items": 20,         event items on the Server object
//              "clauses": 400 }     select clauses of each item's filter
// Every wait is bounded; the process exits by itself.
"use strict";
const { AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, constructEventFilter } = require("node-opcua");
const { withTimeout, sleep, watchdog, createClient, runSession } = require("./peer_client");

const kRefreshStart = "ns=0;i=2787";
const kRefreshEnd = "ns=0;i=2788";

async function largeRead(session, out, count) {
  // NamespaceArray and ServerStatus.State by turns: some 60 bytes a value with both timestamps.
  const nodes = [];
  for (let i = 0; i < count; i++) {
    nodes.push({ nodeId: i % 3 === 0 ? "ns=0;i=2255" : "ns=0;i=2259", attributeId: AttributeIds.Value });
  }
  try {
    const values = await withTimeout(session.read(nodes, 0), 20000, "large read");
    out.read = { count: values.length, good: values.filter((v) => v.statusCode.name === "Good").length };
  } catch (e) {
    out.read = { error: String(e.message || e) };
  }
  // The connection is still there: a small Read is answered.
  try {
    const after = await withTimeout(session.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value }), 10000, "read after");
    out.steps.afterRead = after.statusCode.name;
  } catch (e) {
    out.steps.afterRead = String(e.message || e);
  }
}

async function refresh(session, out, items, clauses) {
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 250,
    requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 200,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
  });
  await withTimeout(new Promise((resolve, reject) => {
    subscription.once("started", resolve);
    subscription.once("internal_error", reject);
  }), 10000, "subscription");
  const fields = ["EventType"];
  const filler = ["Message", "SourceName", "EventId", "ConditionName"];
  for (let i = 1; i < clauses; i++) fields.push(filler[i % filler.length]);
  const filter = constructEventFilter(fields);
  // Per item: the events after the refresh began, as "start", "end" or "event".
  const seen = [];
  const monitored = [];
  for (let i = 0; i < items; i++) {
    seen.push([]);
    const item = ClientMonitoredItem.create(subscription,
      { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, queueSize: 1000, discardOldest: true, filter }, TimestampsToReturn.Both);
    item.on("changed", (values) => {
      const type = values[0] && values[0].value ? values[0].value.toString() : "";
      const list = seen[i];
      if (type === kRefreshStart) list.push("start");
      else if (type === kRefreshEnd) list.push("end");
      else if (list.length > 0) list.push("event");
    });
    monitored.push(item);
  }
  await withTimeout(new Promise((resolve) => subscription.once("keepalive", resolve)), 10000, "first keep-alive").catch(() => {});
  try {
    const called = await withTimeout(session.call({
      objectId: "ns=0;i=2253", methodId: "ns=0;i=3875",
      inputArguments: [{ dataType: 7, value: subscription.subscriptionId }],
    }), 10000, "ConditionRefresh");
    out.steps.refresh = called.statusCode.name;
  } catch (e) {
    out.steps.refresh = String(e.message || e);
  }
  const deadline = Date.now() + 10000;
  while (!seen.every((l) => l.includes("end")) && Date.now() < deadline) await sleep(100);
  out.refreshed = seen.map((l) => ({
    starts: l.filter((x) => x === "start").length,
    events: l.filter((x) => x === "event").length,
    ends: l.filter((x) => x === "end").length,
  }));
  await withTimeout(subscription.terminate(), 10000, "terminate");
}

async function main() {
  const [url, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { connected: false, steps: {} };
  const client = createClient({ name: "lumvar-interop-node-large-client", uri: "urn:lumvar:interop:node-large-client", pki: options.pki });
  let closedEarly = null;
  client.on("close", (err) => { if (err && !closedEarly) closedEarly = String(err.message || err); });
  await runSession(client, url, undefined, out, async (session) => {
    await largeRead(session, out, options.reads || 10000);
    try {
      await refresh(session, out, options.items || 20, options.clauses || 400);
      out.steps.subscribe = "Good";
    } catch (e) {
      out.steps.subscribe = String(e.message || e);
    }
    out.closedEarly = closedEarly;
  }, 5000);
}

watchdog(90000, "overall timeout", 1);
main();
