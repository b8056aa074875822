// What both ends of the kit share towards the signaling service, with node:crypto only: device keys,
// the signed text of an envelope, signed requests and the listen stream's lines.
"use strict";
const crypto = require("node:crypto");
const http = require("http");

// A P-256 key (from Base64 PKCS#8 DER, or new): {privateKey, point, id}.
function deviceKey(pkcs8) {
  const privateKey = pkcs8
    ? crypto.createPrivateKey({ key: Buffer.from(pkcs8, "base64"), format: "der", type: "pkcs8" })
    : crypto.generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey;
  const jwk = crypto.createPublicKey(privateKey).export({ format: "jwk" });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  return { privateKey, point, id: deviceId(point) };
}
function deviceId(point) {
  return crypto.createHash("sha256").update(point).digest().subarray(0, 16).toString("hex");
}
function keyOf(point) {
  return crypto.createPublicKey({
    key: {
      kty: "EC",
      crv: "P-256",
      x: point.subarray(1, 33).toString("base64url"),
      y: point.subarray(33, 65).toString("base64url"),
    },
    format: "jwk",
  });
}
function envelopeText(e) {
  const fields = [e.kind, e.from, e.to, e.session, e.nonce, Number(e.time).toFixed(3)];
  return ["mirrow-connect-v1", ...fields, e.sdp || "", e.publicKey || "", e.proof || ""].join("\n");
}
// The envelope's fields with a nonce and time unless given, signed by `key`.
function signedEnvelope(fields, key) {
  const e = Object.assign({ nonce: crypto.randomUUID().toUpperCase(), time: Date.now() / 1000 }, fields);
  e.time = Math.round(e.time * 1000) / 1000;
  e.signature = crypto.sign("sha256", Buffer.from(envelopeText(e), "utf8"), key.privateKey).toString("base64");
  return e;
}
function proofOf(code, point, macId, nonce) {
  const codeHash = crypto.createHash("sha256").update(code.trim().toLowerCase()).digest("hex");
  return crypto
    .createHmac("sha256", codeHash)
    .update(Buffer.concat([point, Buffer.from(macId), Buffer.from(nonce)]))
    .digest();
}
function signedRequest(key, base, method, path, body, done, failed) {
  const millis = String(Date.now());
  const hash = crypto.createHash("sha256").update(body).digest("hex");
  const text = ["mirrow-signal-v1", method, path, millis, hash].join("\n");
  const signature = crypto.sign("sha256", Buffer.from(text, "utf8"), key.privateKey).toString("base64");
  const headers = { "x-mirrow-key": key.point.toString("base64"), "x-mirrow-time": millis, "x-mirrow-signature": signature };
  if (body.length > 0) headers["content-type"] = "application/json";
  const req = http.request({ host: base.hostname, port: base.port, method, path, headers }, done);
  req.on("error", failed);
  req.end(body);
}
// Each "data: " line of a listen stream, as (from, envelope object); a line that does not decode goes
// to `failed`.
function readStream(res, received, failed) {
  let buffer = "";
  res.setEncoding("utf8");
  res.on("data", (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl).replace(/\r$/, "");
      buffer = buffer.slice(nl + 1);
      if (!line.startsWith("data: ")) continue;
      try {
        const m = JSON.parse(line.slice(6));
        received(m.from, JSON.parse(Buffer.from(m.envelope, "base64").toString("utf8")));
      } catch (err) {
        failed(err);
      }
    }
  });
}

module.exports = { deviceKey, deviceId, keyOf, envelopeText, signedEnvelope, proofOf, signedRequest, readStream };
