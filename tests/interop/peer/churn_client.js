// Independent OPC UA test client (node-opcua): session churn against a server. Session after
// session browses with continuation points left open, creates a subscription with monitored
// items and then either closes without deleting its subscriptions (all on one channel) or is
// abandoned to expire after its short timeout. An abandoned session is a client that went away:
// its own channel closes with the session left open. A client that stays keeps publishing on its
// sessions, and every Publish keeps a session alive, so abandoning a session while its channel
// stays open would abandon nothing.
// Usage: node churn_client.js <endpoint-url> [options as JSON]
//   options: { "sessions": 2000, "items": 100, "abandonedTimeoutMs": 150,
//              "nodes": ["ns=2;s=..."]   the nodes the items watch, in turn,
//              "watchdogMs": 110000      the whole run's bound }
// Prints one line "RESULT {json}"; every wait is bounded and the process exits by itself. Past the
// watchdog the result says how far it got.
"use strict";
const { AttributeIds, TimestampsToReturn, MonitoringMode } = require("node-opcua");
const { result, withTimeout, watchdog, createClient } = require("./peer_client");

async function churnOne(session, index, options, out) {
  session.requestedMaxReferencesPerNode = 1;
  const browsed = await withTimeout(session.browse("ns=0;i=2253"), 10000, "browse");
  if (browsed.continuationPoint && browsed.continuationPoint.length > 0) out.pointsLeft += 1;
  const created = await withTimeout(session.createSubscription({
    requestedPublishingInterval: 250,
    requestedLifetimeCount: 3,
    requestedMaxKeepAliveCount: 1,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 0,
  }), 10000, "createSubscription");
  const itemsToCreate = [];
  for (let i = 0; i < options.items; i++) {
    itemsToCreate.push({
      itemToMonitor: { nodeId: options.nodes[i % options.nodes.length], attributeId: AttributeIds.Value },
      monitoringMode: MonitoringMode.Reporting,
      requestedParameters: { clientHandle: i, samplingInterval: 250, queueSize: 1, discardOldest: true },
    });
  }
  const items = await withTimeout(session.createMonitoredItems({
    subscriptionId: created.subscriptionId,
    timestampsToReturn: TimestampsToReturn.Both,
    itemsToCreate,
  }), 10000, "createMonitoredItems");
  out.items += items.results.filter((r) => r.statusCode.name === "Good").length;
}

async function main() {
  const url = process.argv[2];
  const options = Object.assign({ sessions: 2000, items: 100, abandonedTimeoutMs: 150, nodes: ["ns=0;i=2258"],
    watchdogMs: 110000 }, JSON.parse(process.argv[3] || "{}"));
  const out = { sessions: 0, closed: 0, abandoned: 0, pointsLeft: 0, items: 0 };
  watchdog(options.watchdogMs, "churn client watchdog", 3, out);
  const keeper = createClient({ name: "lumvar-churn-closer" }, { requestedSessionTimeout: 60000 });
  const leaverOptions = { requestedSessionTimeout: options.abandonedTimeoutMs, keepPendingSessionsOnDisconnect: true };
  try {
    await withTimeout(keeper.connect(url), 20000, "connect");
    for (let i = 0; i < options.sessions; i++) {
      const abandon = i % 2 === 1;
      const leaver = abandon ? createClient({ name: "lumvar-churn-leaver" }, leaverOptions) : undefined;
      if (leaver) await withTimeout(leaver.connect(url), 20000, "connect");
      const session = await withTimeout((abandon ? leaver : keeper).createSession(), 20000, "createSession");
      out.sessions += 1;
      await churnOne(session, i, options, out);
      if (abandon) {
        await withTimeout(leaver.disconnect(), 10000, "disconnect");
        out.abandoned += 1;
      } else {
        await withTimeout(session.close(false), 10000, "closeSession");
        out.closed += 1;
      }
    }
  } catch (e) {
    out.error = String(e.message || e);
  }
  // Abandoned sessions are left to the server: the process goes without closing them.
  result(out);
  process.exit(0);
}

main();
