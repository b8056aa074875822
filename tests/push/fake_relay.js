// A stand-in for the push relay over HTTPS. The script file gives the answers in order:
// {"sequence": [503, 503, 202], "location": "..."}; the n-th request gets the n-th status (the last one
// once the list is used up; 202 with no list). Every request is appended to the log file as one JSON
// line before it is answered.
// Usage: node fake_relay.js <port> <cert> <key> <script> <log> <ready-file>
'use strict';
const fs = require('fs');
const https = require('https');

const [port, certFile, keyFile, scriptFile, logFile, readyFile] = process.argv.slice(2);
let count = 0;

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    fs.appendFileSync(logFile, JSON.stringify({
      httpVersion: req.httpVersion, method: req.method, path: req.url, headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'), at: Date.now(),
    }) + '\n');
    let script = {};
    try { script = JSON.parse(fs.readFileSync(scriptFile, 'utf8')); } catch (e) { }
    const seq = script.sequence || [202];
    const status = seq[Math.min(count, seq.length - 1)];
    count += 1;
    const headers = { 'content-type': 'application/json' };
    if (script.location) headers.location = script.location;
    res.writeHead(status, headers);
    res.end('{}');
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
