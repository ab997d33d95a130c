#!/usr/bin/env node
// A stand-in for the Quillon registry, run by the tests as a separate process on loopback.
//
// It is driven over its standard input and output, one JSON object per line:
//   in:  {"id": 1, "op": "listen", ...}
//   out: {"id": 1, "ok": true, ...}   or   {"id": 1, "ok": false, "error": "..."}
// The first line it prints is {"event": "ready"}. It ends when its standard input closes, so a
// test that dies takes its simulator with it. Diagnostics go to standard error.
//
// The operations are listed in lib/control.js; servers, scripted answers and the record of what
// arrived are in lib/servers.js and lib/answers.js; the WebSocket side in lib/websocket.js.
'use strict';

const { Simulator } = require('./lib/control');

const sim = new Simulator((line) => process.stdout.write(JSON.stringify(line) + '\n'));
sim.start();
