// What the GUI tests check on the bench simulator's side, through node-opcua as a second,
// independent client: the values of plant variables, read over an anonymous session.
// usage: node sim_check.js <endpoint-url> <tag> [<tag> ...]   (tags in namespace 2, "Intake.P101.SpeedSetpoint")
// One line "RESULT {json}" with { values: { tag: value } }; every wait is bounded.
"use strict";
const path = require("path");
const { AttributeIds } = require(path.join(__dirname, "../interop/peer/node_modules/node-opcua"));
const { withTimeout, watchdog, createClient, runSession } = require(path.join(__dirname, "../interop/peer/peer_client"));

const [url, ...tags] = process.argv.slice(2);
watchdog(40000, "sim_check did not finish within 40 s", 2);
const out = { values: {} };
runSession(createClient({ name: "lumvar-gui-check" }), url, undefined, out, async (session) => {
  const read = await withTimeout(
    session.read(tags.map((t) => ({ nodeId: "ns=2;s=" + t, attributeId: AttributeIds.Value }))),
    10000, "read");
  read.forEach((dv, i) => {
    out.values[tags[i]] = dv.statusCode.isGood() ? dv.value.value : dv.statusCode.name;
  });
});
