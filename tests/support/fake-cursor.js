// A stand-in for the Cursor usage service over HTTPS. Usage: node fake-cursor.js <key> <cert> <folder>
// It listens on a free loopback port, writes the port to <folder>/port, appends every request it gets
// (method, path, headers) as a JSON line to <folder>/requests, and answers as <folder>/mode says:
// "ok" (200 with a usage body), "denied" (401), "slow" (200 after <folder>/delay seconds) or
// "redirect" (302 to another path of its own, which would answer 200 too).
const fs = require('fs');
const https = require('https');
const path = require('path');
const [key, cert, folder] = process.argv.slice(2);
const body = JSON.stringify({
  billingCycleEnd: '1800000000000',
  planUsage: {enabled: true, autoPercentUsed: 42.5, apiPercentUsed: 100},
});
const server = https.createServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert)}, (req, res) => {
  let data = '';
  req.on('data', (c) => (data += c));
  req.on('end', () => {
    fs.appendFileSync(path.join(folder, 'requests'),
                      JSON.stringify({method: req.method, path: req.url, headers: req.headers, body: data}) + '\n');
    const mode = fs.readFileSync(path.join(folder, 'mode'), 'utf8').trim();
    if (req.url !== '/api/dashboard/get-current-period-usage' || mode === 'ok') {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(body);
    } else if (mode === 'denied') {
      res.writeHead(401, {'content-type': 'application/json'});
      res.end('{"error":"unauthorized"}');
    } else if (mode === 'slow') {
      const delay = Number(fs.readFileSync(path.join(folder, 'delay'), 'utf8'));
      setTimeout(() => {
        res.writeHead(200, {'content-type': 'application/json'});
        res.end(body);
      }, delay * 1000);
    } else {
      res.writeHead(302, {location: '/elsewhere', 'set-cookie': 'jar=1'});
      res.end();
    }
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(path.join(folder, 'port'), String(server.address().port)));
