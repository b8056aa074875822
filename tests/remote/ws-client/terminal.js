// A phone on a terminal's live socket through node's ws: reads from offset 0 until END bytes came.
// Usage: node terminal.js PORT KEY TERMINAL END
// Prints one JSON line: the windows seen, as [bytes, more, start, next].
'use strict';
const WebSocket = require('ws');
const [port, key, terminal, end] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/terminals/${terminal}/live?after=0`, {
  headers: { Authorization: `Bearer ${key}` },
});
const windows = [];
let total = 0;
const finish = (extra) => {
  console.log(JSON.stringify({ windows, ...extra }));
  process.exit(0);
};
ws.on('unexpected-response', (req, res) => finish({ refused: res.statusCode }));
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  const n = Buffer.from(m.data, 'base64').length;
  total += n;
  windows.push([n, m.more, m.start, m.next]);
  if (total >= Number(end)) ws.close();
});
ws.on('close', () => finish({}));
setTimeout(() => finish({ timedOut: true }), 20000);
