// A phone on a terminal's live socket through node's ws, for bench/terminals.sh.
// Usage: node terminals_phone.js PORT KEY TERMINAL MODE ARG [AFTER]
//   echo N:  types N single bytes into a terminal that echoes them raw, one at a time, and prints the
//            latency of each echo in milliseconds as a JSON list;
//   read N:  reads from offset AFTER until the terminal's output passed N more bytes, and prints
//            {"seconds": ..., "lost": bytes that fell out of the terminal's ring before they were sent}.
'use strict';
const WebSocket = require('ws');
const [port, key, terminal, mode, arg] = process.argv.slice(2);
const count = Number(arg);
let started = null;
const after = Number(process.argv[7] || 0);
const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/terminals/${terminal}/live?after=${after}`, {
  headers: { Authorization: `Bearer ${key}` },
});
const latencies = [];
let reached = after;
let lost = 0;
let sentAt = 0;
let target = 0;
const sendOne = () => {
  sentAt = process.hrtime.bigint();
  ws.send(Buffer.from('a'), { binary: true });
};
ws.on('open', () => {
  started = process.hrtime.bigint();
  if (mode === 'echo') sendOne();
});
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.error) {
    console.log(JSON.stringify({ error: m.error }));
    process.exit(1);
  }
  const n = Buffer.from(m.data, 'base64').length;
  lost += Math.max(0, m.start - reached);
  reached = m.next;
  if (mode === 'echo' && n > 0) {
    target += 1;
    latencies.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
    if (latencies.length >= count) {
      console.log(JSON.stringify(latencies));
      process.exit(0);
    }
    sendOne();
  } else if (mode === 'read' && reached - after >= count) {
    console.log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - started) / 1e9, lost }));
    process.exit(0);
  }
});
ws.on('close', () => process.exit(2));
