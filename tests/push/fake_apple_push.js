// A stand-in for Apple's push service: HTTP/2 over TLS only (like the real one), answering each
// request by the script file: {"default": {"status": 200}, "tokens": {"<token>": {"status": 400,
// "reason": "BadDeviceToken"}}}. Every request is appended to the log file as one JSON line first.
// Usage: node fake_apple_push.js <port> <cert> <key> <script> <log> <ready-file>
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [port, certFile, keyFile, scriptFile, logFile, readyFile] = process.argv.slice(2);

const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const path = headers[':path'] || '';
    const token = path.startsWith('/3/device/') ? path.slice('/3/device/'.length) : '';
    const plain = {};
    for (const [k, v] of Object.entries(headers)) plain[k] = v;
    fs.appendFileSync(logFile, JSON.stringify({
      httpVersion: '2.0', method: headers[':method'], path, token, headers: plain,
      body: Buffer.concat(chunks).toString('utf8'),
    }) + '\n');
    let script = {};
    try { script = JSON.parse(fs.readFileSync(scriptFile, 'utf8')); } catch (e) { }
    const answer = (script.tokens && script.tokens[token]) || script.default || { status: 200 };
    const out = { ':status': answer.status, 'apns-id': '00000000-0000-0000-0000-000000000001' };
    if (answer.reason) {
      out['content-type'] = 'application/json';
      stream.respond(out);
      stream.end(JSON.stringify({ reason: answer.reason }));
    } else {
      stream.respond(out, { endStream: true });
    }
  });
});
// Port 0 lets the kernel choose, so no other test can take the port between choosing and
// listening; the chosen port is handed back through the ready file, written whole by a rename.
server.listen(Number(port), '127.0.0.1', () => {
  fs.writeFileSync(readyFile + '.part', String(server.address().port));
  fs.renameSync(readyFile + '.part', readyFile);
});
process.on('SIGTERM', () => process.exit(0));
// Never outlive the test that started it, even when the test is killed.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
