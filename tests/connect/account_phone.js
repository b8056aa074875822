// An independent device of the maker's account, written with node:crypto only: makes a P-256 key,
// signs in to the account stand-in with it (by e-mailed code, every request signed as the service
// expects) unless the kind is "none", then prints its device id, its key and account-pairing proofs
// for the computer, one per time given.
//
//   node account_phone.js BASE EMAIL KIND NAME MAC_ID TIME[,TIME...]
const crypto = require('node:crypto');

const [base, email, kind, name, macId, timesText] = process.argv.slice(2);
const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const jwk = publicKey.export({ format: 'jwk' });
const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
const id = crypto.createHash('sha256').update(point).digest().subarray(0, 16).toString('hex');
const sign = (text) => crypto.sign('sha256', Buffer.from(text, 'utf8'), privateKey).toString('base64');

async function call(method, path, body, signed) {
  const bytes = body === undefined ? '' : JSON.stringify(body);
  const headers = {};
  if (bytes) headers['content-type'] = 'application/json';
  if (signed) {
    const time = String(Date.now());
    const hash = crypto.createHash('sha256').update(bytes).digest('hex');
    headers['x-mirrow-key'] = point.toString('base64');
    headers['x-mirrow-time'] = time;
    headers['x-mirrow-signature'] = sign(['mirrow-signal-v1', method, path, time, hash].join('\n'));
  }
  const answer = await fetch(base + path, { method, headers, body: bytes || undefined });
  const text = await answer.text();
  if (answer.status >= 300) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

(async () => {
  if (kind !== 'none') {
    await call('POST', '/v1/auth/email/start', { email }, false);
    const codes = await call('GET', '/_control/codes', undefined, false);
    await call('POST', '/v1/auth/email/verify', { email, code: codes[email], kind, name }, true);
  }
  const proofs = timesText.split(',').map((time) => ({
    publicKey: point.toString('base64'),
    time,
    signature: sign(`mirrow-account-pair-v1\n${macId}\n${time}`),
    name,
  }));
  process.stdout.write(JSON.stringify({ id, publicKey: point.toString('base64'), proofs }));
})().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
