// Independent OPC UA test client (node-opcua) that pages one wide Browse with browseAll, its own
// Browse and BrowseNext loop: the same node many times over in one request, at each page size.
// One session, then one line "RESULT {json}" on stdout.
// Usage: node browse_points_client.js <endpoint-url> [options as JSON]
//   options: { "node": "i=24",        the node browsed
//              "count": 60,           times over in the one request
//              "perNode": [1, 5, 20] } requestedMaxReferencesPerNode of each run
// Every wait is bounded; the process exits by itself.
"use strict";
const { BrowseDirection } = require("node-opcua");
const { browseAll } = require("node-opcua-pseudo-session");
const { withTimeout, watchdog, createClient, runSession } = require("./peer_client");

const url = process.argv[2];
const options = JSON.parse(process.argv[3] || "{}");
const node = options.node || "i=24";
const count = options.count || 60;
const out = { runs: [] };
watchdog(120000, "watchdog", 3, out);

// Each node's outcome as "<references> <status>", and how many nodes had each.
function tally(results) {
  const seen = {};
  for (const r of results) {
    const key = (r.references ? r.references.length : 0) + " " + r.statusCode.name;
    seen[key] = (seen[key] || 0) + 1;
  }
  return seen;
}

const description = { nodeId: node, browseDirection: BrowseDirection.Both, includeSubtypes: true, resultMask: 63 };

runSession(createClient({}), url, undefined, out, async (session) => {
  session.requestedMaxReferencesPerNode = 0;
  const whole = await withTimeout(browseAll(session, [description]), 20000, "whole browse");
  out.whole = tally(whole);
  for (const perNode of options.perNode || [1, 5, 20]) {
    session.requestedMaxReferencesPerNode = perNode;
    const nodes = [];
    for (let i = 0; i < count; i++) nodes.push(description);
    try {
      const results = await withTimeout(browseAll(session, nodes), 60000, "browseAll");
      out.runs.push({ perNode, nodes: tally(results) });
    } catch (e) {
      out.runs.push({ perNode, error: String(e.message || e) });
    }
  }
});
