// Independent OPC UA test client (node-opcua) that looks at our server's namespace 0 the way a
// generic client does: browsing from both ends, the namespace metadata, a method's arguments,
// a derived structure's DataTypeDefinition (and a value decoded through it alone), the type
// dictionaries and a browse path. One session, then one line "RESULT {json}" on stdout.
// Usage: node ns0_client.js <endpoint-url>
// Every wait is bounded; the process exits by itself.
"use strict";
const {
  AttributeIds, BrowseDirection, makeBrowsePath, resolveNodeId,
  UserNameIdentityToken,
} = require("node-opcua");
const { BinaryStream } = require("node-opcua-binary-stream");
const { withTimeout, watchdog, createClient, runSession } = require("./peer_client");

const names = (browseResult) => (browseResult.references || []).map((r) => r.browseName.name);

async function browse(session, nodeId, direction, referenceTypeId, includeSubtypes) {
  const r = await withTimeout(session.browse({
    nodeId, browseDirection: direction, referenceTypeId, includeSubtypes, resultMask: 63,
  }), 10000, "browse " + nodeId);
  if (r.statusCode.name !== "Good") throw new Error("browse " + nodeId + ": " + r.statusCode.name);
  return r;
}

// Root -> Objects -> Server, each step by name, and the way back up by inverse references.
async function browseRootToServer(session, out) {
  const root = await browse(session, "i=84", BrowseDirection.Forward, "HierarchicalReferences", true);
  const objects = await browse(session, "i=85", BrowseDirection.Forward, "HierarchicalReferences", true);
  const server = await browse(session, "i=2253", BrowseDirection.Forward, "HierarchicalReferences", true);
  const serverUp = await browse(session, "i=2253", BrowseDirection.Inverse, "HierarchicalReferences", true);
  out.root = names(root);
  out.objects = names(objects);
  out.server = names(server);
  out.serverParents = names(serverUp);
}

// The object type hierarchy from BaseObjectType down by HasSubtype, and each type's supertype
// as seen from the other end.
async function browseTypeHierarchy(session, out) {
  const seen = new Set(["i=58"]);
  const queue = ["i=58"];
  let parentMismatches = 0;
  let browses = 0;
  while (queue.length > 0 && browses < 2000) {
    const id = queue.shift();
    browses += 1;
    const down = await browse(session, id, BrowseDirection.Forward, "HasSubtype", false);
    for (const r of down.references || []) {
      const child = r.nodeId.toString();
      if (seen.has(child)) continue;
      seen.add(child);
      queue.push(child);
      const up = await browse(session, child, BrowseDirection.Inverse, "HasSubtype", false);
      const parents = (up.references || []).map((p) => p.nodeId.toString());
      if (parents.length !== 1 || parents[0] !== resolveNodeId(id).toString()) parentMismatches += 1;
    }
  }
  out.objectTypes = seen.size;
  out.objectTypeParentMismatches = parentMismatches;
}

async function readValues(session, ids) {
  const r = await withTimeout(session.read(ids.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }))),
    10000, "read");
  return r;
}

async function readMetadata(session, out) {
  const r = await readValues(session, ["i=15958", "i=15959", "i=15960", "i=15961", "i=15962"]);
  out.metadata = {
    statuses: r.map((d) => d.statusCode.name),
    uri: r[0].value.value,
    version: r[1].value.value,
    publicationDate: r[2].value.value ? r[2].value.value.toISOString() : null,
    isSubset: r[3].value.value,
    staticNodeIdTypes: r[4].value.value ? Array.from(r[4].value.value) : null,
  };
}

async function readInputArguments(session, out) {
  const [r] = await readValues(session, ["i=11493"]);
  out.inputArguments = {
    status: r.statusCode.name,
    args: (r.value.value || []).map((a) => ({ name: a.name, dataType: a.dataType.toString(), valueRank: a.valueRank })),
  };
}

// Readers of the built-in types a field can name, by DataType id.
const basic = require("node-opcua-basic-types");
const fieldReaders = {
  "ns=0;i=1": basic.decodeBoolean, "ns=0;i=6": basic.decodeInt32, "ns=0;i=7": basic.decodeUInt32,
  "ns=0;i=11": basic.decodeDouble, "ns=0;i=12": basic.decodeString, "ns=0;i=15": basic.decodeByteString,
  "ns=0;i=17": basic.decodeNodeId,
};

// The StructureDefinition of UserNameIdentityToken, a structure derived from UserIdentityToken.
// A value that node-opcua's own class encodes is then read field by field as the definition
// lists them, and nothing else: a definition without the inherited field, or with the fields in
// another order, reads the wrong bytes.
async function checkDerivedStructure(session, out) {
  const [r] = await withTimeout(session.read([{ nodeId: "i=322", attributeId: AttributeIds.DataTypeDefinition }]),
    10000, "read definition");
  const definition = r.value.value;
  out.definition = {
    status: r.statusCode.name,
    baseDataType: definition ? definition.baseDataType.toString() : null,
    defaultEncodingId: definition ? definition.defaultEncodingId.toString() : null,
    fields: definition ? definition.fields.map((f) => f.name) : [],
  };
  if (!definition) return;
  const original = new UserNameIdentityToken({
    policyId: "username_basic256", userName: "operator", password: Buffer.from([1, 2, 3, 250]),
    encryptionAlgorithm: "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
  });
  const written = new BinaryStream(original.binaryStoreSize());
  original.encode(written);
  const stream = new BinaryStream(written.buffer);
  const decoded = {};
  for (const f of definition.fields) {
    const read = fieldReaders[f.dataType.toString()];
    if (!read || f.valueRank !== -1) throw new Error("no reader for field " + f.name + " of " + f.dataType.toString());
    decoded[f.name] = read(stream);
  }
  out.decoded = {
    fields: Object.fromEntries(Object.entries(decoded).map(([k, v]) => [k, Buffer.isBuffer(v) ? Array.from(v) : v])),
    unread: written.buffer.length - stream.length,
  };
}

// One dictionary per request: the two together are larger than a message node-opcua accepts.
async function readDictionaries(session, out) {
  out.dictionaries = [];
  for (const id of ["i=7617", "i=8252"]) {
    const [d] = await readValues(session, [id]);
    out.dictionaries.push({ status: d.statusCode.name, bytes: d.value.value ? d.value.value.length : -1 });
  }
}

async function translate(session, out) {
  const r = await withTimeout(session.translateBrowsePath(makeBrowsePath("i=84", "/Objects/Server/ServerStatus/CurrentTime")),
    10000, "translate");
  out.translate = { status: r.statusCode.name, targets: (r.targets || []).map((t) => t.targetId.toString()) };
}

async function main() {
  const [url] = process.argv.slice(2);
  const out = { steps: {} };
  const client = createClient({ name: "lumvar-interop-ns0-client" });
  await runSession(client, url, undefined, out, async (session) => {
    const steps = [["browse", browseRootToServer], ["types", browseTypeHierarchy], ["metadata", readMetadata],
      ["arguments", readInputArguments], ["definition", checkDerivedStructure], ["dictionaries", readDictionaries],
      ["translate", translate]];
    for (const [name, step] of steps) {
      try {
        await step(session, out);
        out.steps[name] = "Good";
      } catch (e) {
        out.steps[name] = String((e && e.stack) || e);
      }
    }
  });
}

watchdog(110000, "ns0 client script timed out", 2);
main();
