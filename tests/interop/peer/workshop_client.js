// Independent OPC UA test client (node-opcua) for the services of our server over the workshop
// namespace (ns=2): reads of every built-in type as scalar and array, writes read back, Browse
// and BrowseNext over 2,500 children, TranslateBrowsePathsToNodeIds, method calls, paged
// HistoryRead, 1,000 ticking counters for 10 s, and deadband filters. One user name session on
// a None channel. Prints one line "RESULT {json}".
// Usage: node workshop_client.js <endpoint-url> <options as JSON>
//   options: { "user": "...", "password": "...", "pki": "/tmp/...", "types": ["Boolean", ...],
//              "tickSeconds": 10 }
// Every wait is bounded; the process exits by itself.
"use strict";
const {
  AttributeIds, ClientSubscription, ClientMonitoredItem, ClientMonitoredItemGroup, TimestampsToReturn, DataType, DataChangeFilter, DataChangeTrigger,
  DeadbandType, BrowseDirection, makeBrowsePath, Variant, VariantArrayType, ReadRawModifiedDetails,
} = require("node-opcua");
const { withTimeout, sleep, waitFor, watchdog, createClient, runSession } = require("./peer_client");

const ns = 2;
const ids = { workshop: 1000, scalar: 1100, array: 1200, many: 2000, add: 3000, fail: 3001, history: 4000, dial: 5000, tick: 6000 };
const node = (n) => `ns=${ns};i=${n}`;

// One value as text, the same for every client of this test.
function show(dataType, v) {
  if (v === null || v === undefined) return "null";
  switch (dataType) {
    case DataType.Int64: return BigInt.asIntN(64, (BigInt(v[0]) << 32n) | BigInt(v[1] >>> 0)).toString();
    case DataType.UInt64: return BigInt.asUintN(64, (BigInt(v[0]) << 32n) | BigInt(v[1] >>> 0)).toString();
    case DataType.DateTime: return v.toISOString();
    case DataType.Guid: return String(v).toLowerCase();
    case DataType.ByteString: return Buffer.from(v).toString("base64");
    case DataType.NodeId:
    case DataType.ExpandedNodeId: return v.toString();
    case DataType.StatusCode: return v.name;
    case DataType.QualifiedName: return `${v.namespaceIndex}:${v.name}`;
    case DataType.LocalizedText: return `${v.locale || ""}|${v.text || ""}`;
    case DataType.ExtensionObject: return `${v.low}..${v.high}`;
    case DataType.DataValue: return `dv:${DataType[v.value.dataType]}:${show(v.value.dataType, v.value.value)}`;
    case DataType.Variant: return `${DataType[v.dataType]}:${show(v.dataType, v.value)}`;
    case DataType.DiagnosticInfo: return `diag:${v.symbolicId}:${v.additionalInfo || ""}`;
    default: return String(v);
  }
}

function showVariant(variant) {
  const array = variant.arrayType !== VariantArrayType.Scalar;
  return {
    type: DataType[variant.dataType],
    value: array ? Array.from(variant.value || [], (e) => show(variant.dataType, e)) : show(variant.dataType, variant.value),
  };
}

async function readAll(session, types) {
  const nodes = [];
  for (const t of types) {
    if (t !== "Variant") nodes.push({ name: "Scalar" + t, nodeId: node(ids.scalar + DataType[t]) });
    nodes.push({ name: "Array" + t, nodeId: node(ids.array + DataType[t]) });
  }
  const values = await withTimeout(session.read(nodes.map((n) => ({ nodeId: n.nodeId, attributeId: AttributeIds.Value }))),
    10000, "read");
  const out = {};
  values.forEach((dv, i) => {
    out[nodes[i].name] = dv.statusCode.isGood() ? showVariant(dv.value) : { status: dv.statusCode.name };
  });
  return { out, values, nodes };
}

// Each scalar takes the array's second element; each array is reversed.
async function writeBack(session, read) {
  const writes = read.nodes.map((n, i) => {
    const v = read.values[i].value;
    const array = v.arrayType !== VariantArrayType.Scalar;
    if (array) {
      return { nodeId: n.nodeId, attributeId: AttributeIds.Value,
        value: { value: new Variant({ dataType: v.dataType, arrayType: VariantArrayType.Array, value: Array.from(v.value).reverse() }) } };
    }
    const twin = read.values[read.nodes.findIndex((m) => m.name === "Array" + n.name.slice(6))].value;
    return { nodeId: n.nodeId, attributeId: AttributeIds.Value,
      value: { value: new Variant({ dataType: twin.dataType, arrayType: VariantArrayType.Scalar, value: twin.value[1] }) } };
  });
  const statuses = await withTimeout(session.write(writes), 10000, "write");
  const out = {};
  statuses.forEach((s, i) => { out[read.nodes[i].name] = s.name; });
  return out;
}

async function browseMany(session) {
  const seen = new Set();
  let calls = 1;
  let r = await withTimeout(session.browse({
    nodeId: node(ids.many), browseDirection: BrowseDirection.Forward, referenceTypeId: "Organizes",
    includeSubtypes: true, resultMask: 63, nodeClassMask: 0,
  }), 10000, "browse");
  const pages = [];
  for (;;) {
    pages.push(r.references.length);
    for (const ref of r.references) seen.add(ref.browseName.name);
    if (!r.continuationPoint || r.continuationPoint.length === 0 || calls >= 20) break;
    const next = await withTimeout(session.browseNext([r.continuationPoint], false), 10000, "browseNext");
    r = Array.isArray(next) ? next[0] : next;
    calls++;
  }
  return { status: r.statusCode.name, unique: seen.size, pages, first: seen.has("Child0000"), last: seen.has("Child2499") };
}

async function translate(session) {
  const paths = [
    makeBrowsePath("ObjectsFolder", `/${ns}:Workshop/${ns}:Many/${ns}:Child0042`),
    makeBrowsePath("ObjectsFolder", `/${ns}:Workshop.${ns}:Dial`),
    makeBrowsePath("ObjectsFolder", `/${ns}:Workshop/${ns}:Nothing`),
  ];
  const results = await withTimeout(session.translateBrowsePath(paths), 10000, "translate");
  return results.map((r) => ({ status: r.statusCode.name, targets: (r.targets || []).map((t) => t.targetId.toString()) }));
}

async function calls(session) {
  const d = (value) => ({ dataType: DataType.Double, value });
  const results = await withTimeout(session.call([
    { objectId: node(ids.workshop), methodId: node(ids.add), inputArguments: [d(2.5), d(4)] },
    { objectId: node(ids.workshop), methodId: node(ids.add), inputArguments: [d(1), { dataType: DataType.String, value: "x" }] },
    { objectId: node(ids.workshop), methodId: node(ids.add), inputArguments: [d(1), d(2), d(3)] },
    { objectId: node(ids.workshop), methodId: node(ids.fail), inputArguments: [] },
    { objectId: node(ids.workshop), methodId: node(ids.many), inputArguments: [] },
  ]), 10000, "call");
  return results.map((r) => ({
    status: r.statusCode.name,
    inputs: (r.inputArgumentResults || []).map((s) => s.name),
    outputs: (r.outputArguments || []).map((v) => v.value),
  }));
}

async function historyPage(session, continuationPoint, release) {
  const response = await withTimeout(session.performMessageTransaction(new (require("node-opcua").HistoryReadRequest)({
    historyReadDetails: new ReadRawModifiedDetails({
      isReadModified: false, startTime: new Date("2024-01-01T00:00:00Z"), endTime: new Date("2024-01-02T00:00:00Z"),
      numValuesPerNode: 10, returnBounds: false,
    }),
    timestampsToReturn: TimestampsToReturn.Source,
    releaseContinuationPoints: release,
    nodesToRead: [{ nodeId: node(ids.history), continuationPoint }],
  })), 10000, "historyRead");
  const r = response.results[0];
  const values = r.historyData && r.historyData.dataValues ? r.historyData.dataValues.map((dv) => dv.value.value) : [];
  return { status: r.statusCode.name, values, cp: r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null };
}

async function history(session) {
  const pages = [];
  let cp = null;
  for (let i = 0; i < 10; i++) {
    const p = await historyPage(session, cp, false);
    pages.push({ status: p.status, values: p.values, more: p.cp !== null });
    cp = p.cp;
    if (!cp) break;
  }
  // A continuation point released is gone.
  const first = await historyPage(session, null, false);
  const released = await historyPage(session, first.cp, true);
  const reused = await historyPage(session, first.cp, false);
  return { pages, released: released.status, reused: reused.status };
}

async function ticks(session, seconds) {
  const subscription = await withTimeout(ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  }), 10000, "createSubscription");
  const items = [];
  for (let i = 0; i < 1000; i++) items.push({ nodeId: node(ids.tick + i), attributeId: AttributeIds.Value });
  const seen = items.map(() => []);
  const told = items.map(() => new Set());
  // Sequence numbers of the notification messages, to tell a message the peer never saw from
  // values a queue let go.
  const sequence = [];
  subscription.on("raw_notification", (m) => sequence.push(m.sequenceNumber));
  const group = await withTimeout(ClientMonitoredItemGroup.create(subscription, items,
    { samplingInterval: 100, discardOldest: true, queueSize: 20 }, TimestampsToReturn.Both), 20000, "tick items");
  group.on("changed", (item, dv) => {
    const at = group.monitoredItems.indexOf(item);
    if (at < 0) return;
    if (dv.statusCode && dv.statusCode.hasOverflowBit) told[at].add(seen[at].length);
    seen[at].push(dv.value.value);
  });
  await sleep(seconds * 1000);
  const counts = seen.map((s) => s.length);
  // A gap whose next value carries the Overflow bit was announced: the peer fell behind its
  // queue; any other gap is a value lost without a word.
  let gaps = 0;
  let toldGaps = 0;
  let repeats = 0;
  const missing = {};
  seen.forEach((s, i) => {
    for (let k = 1; k < s.length; k++) {
      if (s[k] > s[k - 1] + 1) {
        if (told[i].has(k)) toldGaps++;
        else {
          gaps++;
          const where = `${s[k - 1] + 1}..${s[k] - 1}`;
          missing[where] = (missing[where] || 0) + 1;
        }
      }
      if (s[k] <= s[k - 1]) repeats++;
    }
  });
  let sequenceGaps = 0;
  for (let k = 1; k < sequence.length; k++) if (sequence[k] !== sequence[k - 1] + 1) sequenceGaps++;
  const statuses = new Set(group.monitoredItems.map((m) => (m.statusCode ? m.statusCode.name : "Good")));
  await withTimeout(subscription.terminate(), 10000, "terminate ticks");
  return { items: seen.length, minCount: Math.min(...counts), maxCount: Math.max(...counts), gaps, toldGaps, repeats,
           missing, messages: sequence.length, sequenceGaps, statuses: [...statuses] };
}

async function deadbands(session) {
  const subscription = await withTimeout(ClientSubscription.create(session, {
    requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
  }), 10000, "createSubscription");
  const seen = { absolute: [], percent: [] };
  const item = async (name, type, value) => {
    const m = await withTimeout(ClientMonitoredItem.create(subscription, { nodeId: node(ids.dial), attributeId: AttributeIds.Value },
      { samplingInterval: 0, discardOldest: true, queueSize: 10,
        filter: new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType: type, deadbandValue: value }) },
      TimestampsToReturn.Both), 10000, name);
    m.on("changed", (dv) => seen[name].push(dv.value.value));
  };
  await item("absolute", DeadbandType.Absolute, 5);
  await item("percent", DeadbandType.Percent, 10);
  await waitFor(() => seen.absolute.length >= 1 && seen.percent.length >= 1, 10000);
  for (const v of [2, 7, 8, 13, 20, 16, 45]) {
    await withTimeout(session.write({ nodeId: node(ids.dial), attributeId: AttributeIds.Value,
      value: { value: { dataType: DataType.Double, value: v } } }), 10000, "write dial");
    await sleep(150);
  }
  await waitFor(() => seen.absolute.includes(45) && seen.percent.includes(45), 10000);
  await withTimeout(subscription.terminate(), 10000, "terminate dial");
  return seen;
}

async function main() {
  const [url, optionsText] = process.argv.slice(2);
  const options = optionsText ? JSON.parse(optionsText) : {};
  const out = { steps: {} };
  const client = createClient({ uri: "urn:lumvar:interop:node-client", pki: options.pki }, { requestedSessionTimeout: 120000 });
  const step = async (name, f) => {
    try {
      out[name] = await f();
    } catch (e) {
      out[name] = { error: String(e.message || e) };
    }
  };
  await runSession(client, url, { type: 1, userName: options.user, password: options.password }, out, async (session) => {
    let first;
    await step("reads", async () => {
      first = await readAll(session, options.types);
      return first.out;
    });
    await step("writes", async () => writeBack(session, first));
    await step("readBack", async () => (await readAll(session, options.types)).out);
    await step("browse", async () => browseMany(session));
    await step("translate", async () => translate(session));
    await step("calls", async () => calls(session));
    await step("history", async () => history(session));
    await step("deadband", async () => deadbands(session));
    await step("ticks", async () => ticks(session, options.tickSeconds || 10));
  });
}

watchdog(110000, "client script timed out", 2);
main();
