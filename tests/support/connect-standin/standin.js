// A local stand-in for the maker's signaling and account service, written independently of our C++
// client with Node's http and node:crypto only, so a signing mistake on our side fails here.
//
//   node standin.js --port N [--dir FOLDER] [--keepalive MS]
//
// Prints "ready <port>" on standard output once it listens. Every request is recorded (but a HEAD of
// "/", which is the site discovery of some service of this machine); scripted
// answers, settings and a look at the state go through /_control/... (never signed):
//   GET  /_control/requests              the recorded requests, oldest first
//   POST /_control/script                {method?, path, status, body, headers, delayMs, hang, lines,
//                                         ending, end, keepAlive, flood, times} answers the next
//                                         matching requests (times: how many, -1 for all)
//   POST /_control/config                {basePath, keepAliveMs, appleToken, product, turn:{secret,
//                                         ttl, user, urls}, installBase}
//   GET  /_control/codes                 {email: code} of the codes sent and not yet used
//   GET  /_control/listeners             {deviceId: open listen streams}
//   POST /_control/deliver               {device, lines, ending}: raw lines to a device's stream
//   GET  /_control/flood?count&every&ending&envelope   an unsigned stream of a flood (see flood())
"use strict";
const http = require("http");
const crypto = require("node:crypto");
const fs = require("fs");
const path = require("path");

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const port = Number(option("--port", "0"));
const dir = option("--dir", null);

const config = {
  basePath: "",
  keepAliveMs: Number(option("--keepalive", "15000")),
  appleToken: "apple-token-accepted",
  product: "tarnwick",
  turn: { secret: "turn-secret", ttl: 3600, user: "tarnwick", urls: ["turn:127.0.0.1:3478?transport=udp"] },
  installBase: "https://builds.example.invalid/",
};

const requests = [];
const scripts = [];
const seenSignatures = new Map(); // "key time signature" -> when seen (ms)
const queued = new Map(); // device id -> lines waiting for its listen stream
const listeners = new Map(); // device id -> Set of open responses
const codes = new Map(); // email -> {code, expires, sent}
const accounts = new Map(); // account id -> {id, email?, apple, createdAt}
const devices = new Map(); // device id -> {id, name, kind, publicKey, createdAt, lastSeen, account}
const MAX_BODY = 16 * 1024 * 1024;

const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
function strictBase64(text) {
  if (typeof text !== "string" || !STRICT_BASE64.test(text)) return null;
  return Buffer.from(text, "base64");
}

function deviceIdOf(key) {
  return crypto.createHash("sha256").update(key).digest().subarray(0, 16).toString("hex");
}

function publicKeyOf(raw) {
  const b64url = (b) => b.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return crypto.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: b64url(raw.subarray(1, 33)), y: b64url(raw.subarray(33, 65)) },
    format: "jwk",
  });
}

// The refusal code for a request's signature, or null when it is good. Checks, in order: the three
// headers, a 65-byte uncompressed key, a millisecond time within 60 s of the request's arrival (a
// large upload signed before it is sent may take longer than that to arrive whole), the DER
// signature over the five-line text, and that this exact (key, time, signature) was not seen before.
function checkSignature(req, signedPath, bodyHash, record, arrivedAt) {
  const key = req.headers["x-mirrow-key"];
  const time = req.headers["x-mirrow-time"];
  const signature = req.headers["x-mirrow-signature"];
  if (key === undefined || time === undefined || signature === undefined) return "unsigned";
  record.signed = true;
  const raw = strictBase64(key);
  if (!raw || raw.length !== 65 || raw[0] !== 4) return "bad_signature";
  record.device = deviceIdOf(raw);
  if (!/^[0-9]+$/.test(time) || Math.abs(arrivedAt - Number(time)) > 60000) return "stale";
  const der = strictBase64(signature);
  if (!der) return "bad_signature";
  const text = ["mirrow-signal-v1", req.method, signedPath, time, bodyHash].join("\n");
  record.signedText = text;
  let good = false;
  try {
    good = crypto.verify("sha256", Buffer.from(text, "utf8"), { key: publicKeyOf(raw), dsaEncoding: "der" }, der);
  } catch (e) {
    good = false;
  }
  if (!good) return "bad_signature";
  const now = Date.now();
  for (const [k, at] of seenSignatures) if (now - at > 130000) seenSignatures.delete(k);
  const id = key + " " + time + " " + signature;
  if (seenSignatures.has(id)) return "replayed";
  seenSignatures.set(id, now);
  return null;
}

function sendJson(res, status, value) {
  const body = value === undefined ? "" : JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

function summaryFor(deviceId) {
  const device = devices.get(deviceId);
  const account = accounts.get(device.account);
  const out = { id: account.id, apple: account.apple, createdAt: account.createdAt };
  if (account.email !== undefined) out.email = account.email;
  const list = [];
  for (const d of devices.values()) {
    if (d.account !== account.id) continue;
    list.push({ id: d.id, name: d.name, kind: d.kind, publicKey: d.publicKey, createdAt: d.createdAt, lastSeen: d.lastSeen });
  }
  return { product: config.product, device: deviceId, account: out, devices: list };
}

function bind(req, record, accountId, kind, name) {
  const now = Date.now() / 1000;
  const old = devices.get(record.device);
  devices.set(record.device, {
    id: record.device,
    name,
    kind,
    publicKey: req.headers["x-mirrow-key"],
    createdAt: old && old.account === accountId ? old.createdAt : now,
    lastSeen: now,
    account: accountId,
  });
}

function stringMembers(body, names) {
  let value;
  try {
    value = JSON.parse(body.toString("utf8"));
  } catch (e) {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  for (const n of names) if (typeof value[n] !== "string") return null;
  return value;
}

function lineEnd(name) {
  return name === "CR" || name === "\r" ? "\r" : name === "CRLF" || name === "\r\n" ? "\r\n" : "\n";
}

function writeToListeners(device, text) {
  const open = listeners.get(device);
  if (open && open.size > 0) {
    for (const res of open) res.write(text);
    return;
  }
  if (!queued.has(device)) queued.set(device, []);
  queued.get(device).push(text);
}

// A flood of `count` lines of which every `every`-th is a valid message (its "from" the line's
// number, eight digits) and the rest junk of several kinds, written with the stream's back-pressure.
function flood(res, count, every, envelope, ending, done) {
  const junk = [": keep-alive", "event: envelope", 'data: {"from": 1, "envelope": "x"}', "data:{}", "id: 7",
    'data: {"from": "a", "envelope": "%%%"}', "retry: 1000", "data: not json at all"];
  let i = 0;
  function more() {
    while (i < count) {
      let chunk = "";
      for (let k = 0; k < 2000 && i < count; ++k, ++i) {
        if (i % every === 0) chunk += "data: " + JSON.stringify({ from: String(i).padStart(8, "0"), envelope }) + ending;
        else chunk += junk[i % junk.length] + ending;
      }
      if (!res.write(chunk)) {
        res.once("drain", more);
        return;
      }
    }
    done();
  }
  more();
}

function openListen(req, res, record, script) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
  res.flushHeaders();
  const ending = lineEnd(script && script.ending);
  if (script && script.flood) {
    const f = script.flood;
    flood(res, f.count, f.every, f.envelope, ending, () => (script.end === false ? null : res.end()));
    return;
  }
  if (script && script.lines) {
    for (const line of script.lines) res.write(line + ending);
  }
  if (script && script.end !== false) {
    res.end();
    return;
  }
  const device = record.device;
  if (!listeners.has(device)) listeners.set(device, new Set());
  listeners.get(device).add(res);
  const waiting = queued.get(device) || [];
  queued.delete(device);
  for (const text of waiting) res.write(text);
  const period = script && script.keepAlive === false ? 0 : config.keepAliveMs;
  const timer = period > 0 ? setInterval(() => res.write(":" + ending), period) : null;
  res.on("close", () => {
    if (timer) clearInterval(timer);
    const open = listeners.get(device);
    if (open) open.delete(res);
  });
}

function answerScripted(req, res, record, script) {
  if (script.hang) return;
  if (record.path === "/v1/listen" && (script.status === undefined || script.status === 200)) {
    openListen(req, res, record, script);
    return;
  }
  const headers = Object.assign({}, script.headers || {});
  const body = script.body === undefined ? "" : typeof script.body === "string" ? script.body : JSON.stringify(script.body);
  if (script.headOnly) {
    headers["content-length"] = String(Buffer.byteLength(body) + 1);
    res.writeHead(script.status || 200, headers);
    res.flushHeaders();
    return;
  }
  headers["content-length"] = String(Buffer.byteLength(body));
  res.writeHead(script.status || 200, headers);
  res.end(body);
}

function builtIn(req, res, record, body) {
  const p = record.path;
  const route = req.method + " " + p;
  if (route === "GET /v1/listen") return openListen(req, res, record, null);
  if (route === "POST /v1/send") {
    const m = stringMembers(body, ["to", "envelope"]);
    if (!m || !strictBase64(m.envelope)) return sendJson(res, 400, { error: "bad_request" });
    writeToListeners(m.to, "data: " + JSON.stringify({ from: record.device, envelope: m.envelope }) + "\n");
    return sendJson(res, 202, {});
  }
  if (req.method === "POST" && p === "/v1/builds") {
    const link = config.installBase + record.bodySha256 + ".plist";
    return sendJson(res, 201, { installUrl: "itms-services://?action=download-manifest&url=" + encodeURIComponent(link) });
  }
  if (route === "POST /v1/auth/email/start") {
    const m = stringMembers(body, ["email"]);
    if (!m) return sendJson(res, 400, { error: "bad_request" });
    const old = codes.get(m.email);
    if (old && old.sent >= 5) return sendJson(res, 429, { error: "too_many" });
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, "0");
    codes.set(m.email, { code, expires: Date.now() + 600000, sent: old ? old.sent + 1 : 1 });
    return sendJson(res, 200, {});
  }
  if (route === "POST /v1/auth/email/verify") {
    const m = stringMembers(body, ["email", "code", "kind", "name"]);
    if (!m) return sendJson(res, 400, { error: "bad_request" });
    const pending = codes.get(m.email);
    if (!pending || pending.expires < Date.now()) return sendJson(res, 400, { error: "code_expired" });
    if (pending.code !== m.code) return sendJson(res, 400, { error: "wrong_code" });
    codes.delete(m.email);
    let account = [...accounts.values()].find((a) => a.email === m.email);
    if (!account) {
      account = { id: crypto.randomUUID(), email: m.email, apple: false, createdAt: Date.now() / 1000 };
      accounts.set(account.id, account);
    }
    bind(req, record, account.id, m.kind, m.name);
    return sendJson(res, 200, summaryFor(record.device));
  }
  if (route === "POST /v1/auth/apple") {
    const m = stringMembers(body, ["identityToken", "kind", "name"]);
    if (!m) return sendJson(res, 400, { error: "bad_request" });
    if (m.identityToken !== config.appleToken) return sendJson(res, 401, { error: "apple_rejected" });
    const id = "apple-" + crypto.createHash("sha256").update(m.identityToken).digest("hex").slice(0, 16);
    if (!accounts.has(id)) accounts.set(id, { id, apple: true, createdAt: Date.now() / 1000 });
    bind(req, record, id, m.kind, m.name);
    return sendJson(res, 200, summaryFor(record.device));
  }
  // Everything below needs a device that is signed in.
  const caller = devices.get(record.device);
  if (!caller) return sendJson(res, 401, { error: "not_signed_in" });
  caller.lastSeen = Date.now() / 1000;
  if (route === "GET /v1/me") return sendJson(res, 200, summaryFor(record.device));
  if (route === "DELETE /v1/me") {
    for (const [id, d] of devices) if (d.account === caller.account) devices.delete(id);
    accounts.delete(caller.account);
    res.writeHead(204);
    return res.end();
  }
  if (route === "GET /v1/turn") {
    const t = config.turn;
    const username = Math.floor(Date.now() / 1000 + t.ttl) + ":" + t.user;
    const credential = crypto.createHmac("sha1", t.secret).update(username).digest("base64");
    return sendJson(res, 200, { iceServers: [{ urls: t.urls, username, credential }], ttl: t.ttl });
  }
  const deviceRoute = /^\/v1\/devices\/([0-9a-f]{32})$/.exec(p);
  if (deviceRoute && (req.method === "PATCH" || req.method === "DELETE")) {
    const target = devices.get(deviceRoute[1]);
    if (!target || target.account !== caller.account) return sendJson(res, 404, { error: "not_found" });
    if (req.method === "PATCH") {
      const m = stringMembers(body, ["name"]);
      if (!m) return sendJson(res, 400, { error: "bad_request" });
      target.name = m.name;
    } else {
      devices.delete(target.id);
    }
    res.writeHead(204);
    return res.end();
  }
  return sendJson(res, 404, { error: "not_found" });
}

function takeScript(method, p) {
  for (let i = 0; i < scripts.length; ++i) {
    const s = scripts[i];
    if (s.path !== p || (s.method && s.method !== method)) continue;
    if (s.times !== -1) {
      s.times -= 1;
      if (s.times <= 0) scripts.splice(i, 1);
    }
    return s;
  }
  return null;
}

function control(req, res, body) {
  const url = new URL(req.url, "http://standin");
  const route = req.method + " " + url.pathname;
  if (route === "GET /_control/requests") return sendJson(res, 200, requests);
  if (route === "POST /_control/script") {
    const s = JSON.parse(body.toString("utf8"));
    if (s.times === undefined) s.times = 1;
    scripts.push(s);
    return sendJson(res, 200, {});
  }
  if (route === "POST /_control/config") {
    Object.assign(config, JSON.parse(body.toString("utf8")));
    return sendJson(res, 200, config);
  }
  if (route === "GET /_control/codes") {
    const out = {};
    for (const [email, c] of codes) out[email] = c.code;
    return sendJson(res, 200, out);
  }
  if (route === "GET /_control/listeners") {
    const out = {};
    for (const [device, open] of listeners) if (open.size > 0) out[device] = open.size;
    return sendJson(res, 200, out);
  }
  if (route === "POST /_control/deliver") {
    const m = JSON.parse(body.toString("utf8"));
    const ending = lineEnd(m.ending);
    writeToListeners(m.device, m.lines.map((l) => l + ending).join(""));
    return sendJson(res, 200, {});
  }
  if (route === "GET /_control/flood") {
    const q = url.searchParams;
    res.writeHead(200, { "content-type": "text/event-stream" });
    flood(res, Number(q.get("count")), Number(q.get("every")), q.get("envelope") || "", lineEnd(q.get("ending")), () =>
      res.end()
    );
    return;
  }
  return sendJson(res, 404, { error: "not_found" });
}

const server = http.createServer((req, res) => {
  const started = Date.now();
  // Every service of this user looks for development servers with a HEAD of "/" on each listener of
  // a process named like one, Node's included, every few seconds: other tests' services reach this
  // stand-in too. Our clients never send a HEAD, so such a probe is answered and never recorded.
  if (req.method === "HEAD" && req.url === "/") {
    req.resume();
    return sendJson(res, 404, { error: "not_found" });
  }
  if (req.url.startsWith("/_control/")) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => control(req, res, Buffer.concat(chunks)));
    return;
  }
  const queryAt = req.url.indexOf("?");
  const target = req.url;
  const record = {
    n: requests.length,
    method: req.method,
    url: target,
    path: null,
    query: queryAt >= 0 ? target.slice(queryAt + 1) : null,
    headers: req.headers,
    bodyLength: 0,
    bodySha256: null,
    body: null,
    signed: false,
    verified: false,
    refusal: null,
    device: null,
    signedText: null,
    at: started,
    closedAt: null,
    status: null,
  };
  requests.push(record);
  res.on("close", () => {
    record.closedAt = Date.now();
  });
  const base = config.basePath;
  const pathPart = queryAt >= 0 ? target.slice(0, queryAt) : target;
  const inBase = base === "" || pathPart === base || pathPart.startsWith(base + "/");
  const signedPath = inBase ? target.slice(base.length) : null;
  record.path = inBase ? pathPart.slice(base.length) : null;
  const hash = crypto.createHash("sha256");
  const kept = [];
  let keptBytes = 0;
  let file = null;
  if (dir && req.method === "POST" && record.path === "/v1/builds") {
    fs.mkdirSync(path.join(dir, "builds"), { recursive: true });
    file = fs.createWriteStream(path.join(dir, "builds", "upload-" + record.n));
  }
  req.on("data", (chunk) => {
    hash.update(chunk);
    record.bodyLength += chunk.length;
    if (file) file.write(chunk);
    if (keptBytes + chunk.length <= MAX_BODY) {
      kept.push(chunk);
      keptBytes += chunk.length;
    }
  });
  req.on("end", () => {
    if (file) file.end();
    record.bodySha256 = hash.digest("hex");
    const body = Buffer.concat(kept);
    if (record.bodyLength <= 65536) record.body = body.toString("utf8");
    const origWriteHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
      record.status = status;
      return origWriteHead.call(this, status, ...rest);
    };
    if (!inBase) return sendJson(res, 404, { error: "not_found" });
    const signed = !(req.method === "POST" && record.path === "/v1/auth/email/start");
    if (signed) {
      record.refusal = checkSignature(req, signedPath, record.bodySha256, record, started);
      record.verified = record.refusal === null;
    }
    const script = takeScript(req.method, record.path);
    const go = () => {
      if (script) return answerScripted(req, res, record, script);
      if (record.refusal) return sendJson(res, 401, { error: record.refusal });
      if (record.bodyLength > MAX_BODY && record.path !== "/v1/builds") return sendJson(res, 413, { error: "too_large" });
      return builtIn(req, res, record, body);
    };
    if (script && script.delayMs) setTimeout(go, script.delayMs);
    else go();
  });
});
server.keepAliveTimeout = 0;
server.requestTimeout = 0;
server.headersTimeout = 0;
server.listen(port, "127.0.0.1", () => {
  process.stdout.write("ready " + server.address().port + "\n");
});
process.on("SIGTERM", () => process.exit(0));
