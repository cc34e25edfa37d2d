// What the GUI tests check of the bench simulator's alarms, through node-opcua as a second,
// independent client: the retained conditions that ConditionRefresh replays, in its order,
// with their states, comment and user, read over an anonymous session.
// usage: node alarm_check.js <endpoint-url>
// One line "RESULT {json}" with { conditions: [{ name, active, acked, confirmed, comment, user }] };
// every wait is bounded.
"use strict";
const path = require("path");
const peer = path.join(__dirname, "../interop/peer");
const {
  AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, constructEventFilter, resolveNodeId,
} =
  require(path.join(peer, "node_modules/node-opcua"));
const { withTimeout, sleep, watchdog, createClient, runSession } = require(path.join(peer, "peer_client"));

const [url] = process.argv.slice(2);
watchdog(40000, "alarm_check did not finish within 40 s", 2);
const fields = ["EventType", "ConditionName", "ActiveState.Id", "AckedState.Id", "ConfirmedState.Id", "Comment",
                "ClientUserId"];
const out = { conditions: [] };
runSession(createClient({ name: "lumvar-gui-alarm-check" }), url, undefined, out, async (session) => {
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100,
    publishingEnabled: true,
  });
  await withTimeout(new Promise((resolve, reject) => {
    subscription.once("started", resolve);
    subscription.once("internal_error", reject);
  }), 10000, "subscription");
  // The Comment is a property of ConditionType: asked for on that type, not on BaseEventType.
  const filter = constructEventFilter(fields);
  filter.selectClauses[5].typeDefinitionId = resolveNodeId("ns=0;i=2782");
  let ended = false;
  const item = ClientMonitoredItem.create(subscription,
    { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
    { samplingInterval: 0, queueSize: 100, discardOldest: false, filter },
    TimestampsToReturn.Both);
  const text = (v) => (v && v.value !== null && v.value !== undefined ? v.value : null);
  item.on("changed", (values) => {
    const type = String(text(values[0]));
    if (type === "ns=0;i=2788") ended = true;
    if (type === "ns=0;i=2787" || type === "ns=0;i=2788") return;
    const comment = text(values[5]);
    out.conditions.push({
      name: text(values[1]), active: text(values[2]), acked: text(values[3]), confirmed: text(values[4]),
      comment: comment && comment.text !== undefined ? comment.text : comment, user: text(values[6]),
    });
  });
  await sleep(300);
  out.conditions = [];  // only the refresh's replay counts
  const refresh = await withTimeout(session.call({
    objectId: "ns=0;i=2253", methodId: "ns=0;i=3875",
    inputArguments: [{ dataType: 7, value: subscription.subscriptionId }],
  }), 10000, "ConditionRefresh");
  out.refresh = refresh.statusCode.name;
  const deadline = Date.now() + 5000;
  while (!ended && Date.now() < deadline) await sleep(50);
  await withTimeout(subscription.terminate(), 10000, "terminate");
});
