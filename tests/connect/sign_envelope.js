// An independent signer: makes a P-256 key with node:crypto and prints, as one JSON object, an offer
// envelope addressed to argv[2] and an account-pairing proof for the same computer at time argv[3].
const crypto = require('node:crypto');

const [macId, timeText] = process.argv.slice(2);
const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const jwk = publicKey.export({ format: 'jwk' });
const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
const id = crypto.createHash('sha256').update(point).digest().subarray(0, 16).toString('hex');
const sign = (text) => crypto.sign('sha256', Buffer.from(text, 'utf8'), privateKey).toString('base64');

const time = Number(timeText) + 0.25;
const sdp = 'v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n';
const nonce = crypto.randomUUID();
const signed = ['mirrow-connect-v1', 'offer', id, macId, 'session-1', nonce, time.toFixed(3), sdp,
  point.toString('base64'), ''].join('\n');
const envelope = {
  kind: 'offer', from: id, to: macId, session: 'session-1', nonce, time, sdp,
  publicKey: point.toString('base64'), signature: sign(signed),
};
const account = {
  publicKey: point.toString('base64'),
  time: timeText,
  signature: sign(`mirrow-account-pair-v1\n${macId}\n${timeText}`),
};
process.stdout.write(JSON.stringify({ id, envelope: JSON.stringify(envelope), account }));
