// What the GUI tests check of the bench simulator's alarms, through node-opcua as a second,
// independent client: the retained conditions that ConditionRefresh replays, in its order,
// with their states, comment and user, read over an anonymous session.
// usage: node alarm_check.js <endpoint-url> [<user> <password> <condition-node-id> <comment>]
// With a user, the session logs in as that user over Basic256Sha256 SignAndEncrypt (with a PKI
// folder of its own under $ALARM_CHECK_PKI) and, after the replay, comments on the condition
// (AddComment with its latest EventId): the condition gets a new EventId while its states stay.
// One line "RESULT {json}" with { conditions: [{ name, active, acked, confirmed, comment, user }],
// refresh, commented }; every wait is bounded.
"use strict";
const path = require("path");
const peer = path.join(__dirname, "../interop/peer");
const {
  AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, constructEventFilter, resolveNodeId,
  UserTokenType, DataType,
} =
  require(path.join(peer, "node_modules/node-opcua"));
const { withTimeout, sleep, watchdog, createClient, runSession } = require(path.join(peer, "peer_client"));

const [url, user, password, commentOn, commentText] = process.argv.slice(2);
watchdog(40000, "alarm_check did not finish within 40 s", 2);
const fields = ["EventType", "ConditionName", "ActiveState.Id", "AckedState.Id", "ConfirmedState.Id", "Comment",
                "ClientUserId", "EventId", "SourceNode"];
const out = { conditions: [] };
const client = user
  ? createClient({ name: "lumvar-gui-alarm-check", pki: process.env.ALARM_CHECK_PKI || path.join(require("os").tmpdir(), "lumvar-alarm-check-pki"),
                   policy: "Basic256Sha256", mode: "SignAndEncrypt" })
  : createClient({ name: "lumvar-gui-alarm-check" });
const identity = user ? { type: UserTokenType.UserName, userName: user, password } : undefined;
runSession(client, url, identity, out, async (session) => {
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
  const eventIds = {};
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
    // The condition's node is its source's with the condition's name after a dot.
    const source = text(values[8]);
    if (source) eventIds[`${source.toString()}.${text(values[1])}`] = text(values[7]);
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
  if (commentOn) {
    const eventId = eventIds[commentOn];
    if (!eventId) throw new Error(`no retained condition ${commentOn} among ${Object.keys(eventIds).join(", ")}`);
    const commented = await withTimeout(session.call({
      objectId: commentOn, methodId: "ns=0;i=9029",
      inputArguments: [{ dataType: DataType.ByteString, value: eventId },
                       { dataType: DataType.LocalizedText, value: { text: commentText } }],
    }), 10000, "AddComment");
    out.commented = commented.statusCode.name;
  }
  await withTimeout(subscription.terminate(), 10000, "terminate");
});
