// What the node-opcua server peers share: how they run as the harness starts, reads and stops them.
"use strict";

// The harness stops reading our output once we listen; log writes must not kill the peer.
function quietOutput() {
  process.stdout.on("error", () => {});
  process.stderr.on("error", () => {});
}

// Tells the harness where the started `server` listens, then serves until SIGTERM, SIGINT or the
// end of stdin (the test process died); `beforeShutdown` runs once, first.
function serveUntilStopped(server, beforeShutdown = () => {}) {
  process.stdout.write(`LISTENING ${server.getEndpointUrl()}\n`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    beforeShutdown();
    try {
      await server.shutdown(0);
    } finally {
      process.exit(0);
    }
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
}

// Runs the peer's `main`; a failure is written out and ends the process (3 tells the harness to
// try another port).
function runPeer(main) {
  main().catch((err) => {
    process.stderr.write(`peer failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(err && err.code === "EADDRINUSE" ? 3 : 2);
  });
}

module.exports = { quietOutput, serveUntilStopped, runPeer };
