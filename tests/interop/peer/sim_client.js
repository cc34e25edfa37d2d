// Independent OPC UA test client (node-opcua) run against the bench simulator's test program.
// Browses the plant, reads values and history, and (when asked) subscribes to plant variables
// and to the alarms. One session, then one line "RESULT {json}" on stdout.
// Usage: node sim_client.js <endpoint-url> [options as JSON]
//   options: { "pki": "/tmp/...",            the client's own PKI folder
//              "subscribe": true,           100 monitored items and an event item, bounded wait
//              "items": 100 }
// Every wait is bounded; the process exits by itself.
"use strict";
const {
  AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, constructEventFilter,
  ReadRawModifiedDetails, ReadProcessedDetails, HistoryReadRequest,
} = require("node-opcua");
const { withTimeout, sleep, watchdog, createClient, runSession } = require("./peer_client");

async function browseNames(session, nodeId) {
  const b = await withTimeout(session.browse(nodeId), 10000, "browse " + nodeId);
  return { status: b.statusCode.name, names: (b.references || []).map((r) => r.browseName.name) };
}

async function historyRead(session, details, nodeId) {
  const request = new HistoryReadRequest({
    historyReadDetails: details,
    timestampsToReturn: TimestampsToReturn.Both,
    nodesToRead: [{ nodeId }],
  });
  const response = await withTimeout(session.performMessageTransaction(request), 10000, "history read");
  const r = response.results[0];
  return {
    status: r.statusCode.name,
    count: r.historyData && r.historyData.dataValues ? r.historyData.dataValues.length : 0,
  };
}

async function subscribe(session, out, options) {
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 250,
    requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 100,
    publishingEnabled: true,
  });
  await withTimeout(new Promise((resolve, reject) => {
    subscription.once("started", resolve);
    subscription.once("internal_error", reject);
  }), 10000, "subscription");
  const tags = [
    "Intake.P101.Speed", "Intake.P101.MotorCurrent", "Intake.P102.Speed", "Filtration.F201.DifferentialPressure",
    "Filtration.F201.Turbidity", "Filtration.F202.DifferentialPressure", "Dosing.ChlorineResidual",
    "Dosing.PumpStroke", "Storage.T301.Level", "Storage.T301.Volume",
  ];
  const wanted = options.items || 100;
  const changed = new Set();
  let changes = 0;
  const items = [];
  for (let i = 0; i < wanted; i++) {
    const item = ClientMonitoredItem.create(subscription,
      { nodeId: "ns=2;s=" + tags[i % tags.length], attributeId: AttributeIds.Value },
      { samplingInterval: 100, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
    item.on("changed", () => { changes += 1; changed.add(i); });
    items.push(item);
  }
  const events = [];
  const filter = constructEventFilter(["EventId", "SourceName", "Message", "Severity", "ConditionName"]);
  const eventItem = ClientMonitoredItem.create(subscription,
    { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
    { samplingInterval: 0, queueSize: 100, discardOldest: true, filter }, TimestampsToReturn.Both);
  eventItem.on("changed", (values) => {
    events.push(values.map((v) => (v.value === null || v.value === undefined ? null : String(v.value))));
  });
  // Ends as soon as everything came; the bound is for a simulator slowed by the sanitizers on a
  // busy machine, where the first values of 100 items may take several seconds.
  const deadline = Date.now() + 30000;
  while ((changed.size < wanted || events.length === 0) && Date.now() < deadline) await sleep(100);
  // ConditionRefresh replays the retained conditions into the event item.
  try {
    const refresh = await withTimeout(session.call({
      objectId: "ns=0;i=2253", methodId: "ns=0;i=3875",
      inputArguments: [{ dataType: 7, value: subscription.subscriptionId }],
    }), 10000, "ConditionRefresh");
    out.steps.refresh = refresh.statusCode.name;
  } catch (e) {
    out.steps.refresh = String(e.message || e);
  }
  const refreshDeadline = Date.now() + 15000;
  // The refresh's own condition: a live LevelHigh may come first, and is not the refresh's.
  while (!events.some((e) => e[4] === "CommLoss") && Date.now() < refreshDeadline) await sleep(100);
  out.itemsChanged = changed.size;
  out.changes = changes;
  out.events = events;
  await withTimeout(subscription.terminate(), 10000, "terminate");
}

async function main() {
  const [url, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { connected: false, steps: {} };
  const client = createClient({ name: "lumvar-interop-node-sim-client", uri: "urn:lumvar:interop:node-sim-client", pki: options.pki });
  await runSession(client, url, undefined, out, async (session) => {
    out.objects = await browseNames(session, "ns=0;i=85");
    out.plant = await browseNames(session, "ns=2;s=Plant");
    out.pump = await browseNames(session, "ns=2;s=Intake.P101");
    const read = await withTimeout(session.read([
      { nodeId: "ns=2;s=Intake.P101.Speed", attributeId: AttributeIds.Value },
      { nodeId: "ns=2;s=Filtration.F202.Turbidity", attributeId: AttributeIds.Value },
      { nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value },
    ]), 10000, "read");
    out.speed = read[0].value ? read[0].value.value : null;
    out.turbidity = read[1].statusCode.name;
    out.namespaces = read[2].value ? read[2].value.value : null;
    const now = new Date();
    const hourAgo = new Date(now.getTime() - 3600 * 1000);
    out.raw = await historyRead(session, new ReadRawModifiedDetails({
      startTime: hourAgo, endTime: now, numValuesPerNode: 0, returnBounds: false,
    }), "ns=2;s=Storage.T301.Level");
    out.processed = await historyRead(session, new ReadProcessedDetails({
      startTime: hourAgo, endTime: now, processingInterval: 60000, aggregateType: ["ns=0;i=2342"],
    }), "ns=2;s=Storage.T301.Level");
    if (options.subscribe) {
      try {
        await subscribe(session, out, options);
        out.steps.subscribe = "Good";
      } catch (e) {
        out.steps.subscribe = String(e.message || e);
      }
    }
  }, 5000);
}

watchdog(90000, "overall timeout", 1);
main();
