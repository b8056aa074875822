// A phone on the live screen socket through node's ws: acknowledges every message it gets.
// Usage: node viewer.js PORT KEY MODE SECONDS   (MODE: stills or video)
// Prints one JSON line: what it saw (the state, counts of stills and video messages, key frames).
'use strict';
const WebSocket = require('ws');
const [port, key, mode, seconds] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/screen/live`, { headers: { Authorization: `Bearer ${key}` } });
const seen = { firstWasState: null, state: null, stills: 0, video: 0, keys: 0, bytes: 0, vseqInOrder: true, refused: null };
let lastVseq = 0;
ws.on('unexpected-response', (req, res) => {
  seen.refused = res.statusCode;
  console.log(JSON.stringify(seen));
  process.exit(0);
});
ws.on('open', () => {
  if (mode === 'video') ws.send(JSON.stringify({ t: 'view', video: true }));
  setTimeout(() => ws.close(), Number(seconds) * 1000);
});
ws.on('message', (data, isBinary) => {
  if (seen.firstWasState === null) seen.firstWasState = !isBinary && JSON.parse(data.toString()).t === 'state';
  if (!isBinary) {
    const m = JSON.parse(data.toString());
    if (m.t === 'state' && !seen.state) seen.state = m;
    return;
  }
  seen.bytes += data.length;
  if (data[0] === 2 && data.length >= 26) {
    const vseq = data.readUInt32BE(2);
    if (vseq !== lastVseq + 1) seen.vseqInOrder = false;
    lastVseq = vseq;
    seen.video += 1;
    if (data[1] === 1) seen.keys += 1;
    ws.send(JSON.stringify({ t: 'vack', seq: vseq }));
  } else {
    seen.stills += 1;
    ws.send(JSON.stringify({ t: 'ack', seq: data.readUInt32BE(0) }));
  }
});
ws.on('close', () => {
  console.log(JSON.stringify(seen));
  process.exit(0);
});
ws.on('error', (e) => {
  seen.error = String(e);
});
