// A Mac end for the phone side's tests, written apart from our C++ with node:crypto and
// node-datachannel: it listens on the signaling stand-in, checks each offer (signature, sender id,
// pairing proof), answers it signed, and serves the channels as the Mac does: "ctl" echoes and
// answers "mirrow:pair?", "tcp..." is piped to the forward port, "site:<port>" to an allowed port,
// anything else is closed. One JSON object a line each way.
//   node mac.js '{"base":"http://127.0.0.1:N","forward":P,"sites":[..],"code":"..."}'
//   in:  {"op":"mode","mode":"answer"|"silent"|"bye"|"other-session"|"other-key"|"no-candidates"}
//        {"op":"pair-reply","text"} (what "mirrow:pair?" gets after "mirrow:pair="; default the
//        selected pair's remote candidate)   {"op":"close-peer"}   {"op":"exit"}
//   out: {"ev":"ready","id","publicKey"} once the listen stream is open
//        {"ev":"offer","from","session","signatureOk","hasKey","hasProof","proofOk","sdp"}
//        {"ev":"answered","session"} {"ev":"state","state"} {"ev":"channel","label"}
//        {"ev":"refused","label"} {"ev":"ctl","text"} {"ev":"error","message"}
"use strict";
const crypto = require("node:crypto");
const net = require("net");
const readline = require("readline");
const ndc = require("node-datachannel");

const options = JSON.parse(process.argv[2] || "{}");
const base = new URL(options.base);
const sites = new Set(options.sites || []);
let mode = "answer";
let pairReply = null;

function say(o) {
  process.stdout.write(JSON.stringify(o) + "\n");
}

const signal = require("./signal");
const { deviceId, keyOf, envelopeText } = signal;
const me = signal.deviceKey();
const stranger = signal.deviceKey();
const failed = (e) => say({ ev: "error", message: String(e.message) });

function signedRequest(method, path, body, done) {
  signal.signedRequest(me, base, method, path, body, done, failed);
}

function send(to, envelope) {
  const body = Buffer.from(JSON.stringify({ to, envelope: Buffer.from(JSON.stringify(envelope)).toString("base64") }));
  signedRequest("POST", "/v1/send", body, (res) => {
    res.resume();
    if (res.statusCode !== 202) say({ ev: "error", message: "send " + res.statusCode });
  });
}

const signed = signal.signedEnvelope;

function checkOffer(e) {
  const out = { signatureOk: false, hasKey: e.publicKey !== undefined, hasProof: e.proof !== undefined, proofOk: false };
  if (!out.hasKey) return out;
  const point = Buffer.from(e.publicKey, "base64");
  try {
    out.signatureOk =
      deviceId(point) === e.from &&
      e.to === me.id &&
      crypto.verify("sha256", Buffer.from(envelopeText(e), "utf8"), keyOf(point), Buffer.from(e.signature, "base64"));
  } catch {
    out.signatureOk = false;
  }
  if (out.hasProof && options.code !== undefined) {
    const expected = signal.proofOf(options.code, point, me.id, e.nonce);
    const proof = Buffer.from(e.proof, "base64");
    out.proofOk = proof.length === expected.length && crypto.timingSafeEqual(proof, expected);
  }
  return out;
}

let peer = null;

function bridge(dc, port) {
  const socket = net.connect(port, "127.0.0.1");
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    socket.destroy();
    try {
      dc.close();
    } catch {}
  };
  socket.on("data", (buf) => {
    for (let at = 0; at < buf.length; at += 65536) dc.sendMessageBinary(buf.subarray(at, at + 65536));
  });
  socket.on("close", end);
  socket.on("error", end);
  dc.onMessage((m) => socket.write(Buffer.isBuffer(m) ? m : Buffer.from(m)));
  dc.onClosed(end);
}

function serveChannel(pc, dc) {
  const label = dc.getLabel();
  say({ ev: "channel", label });
  if (label === "ctl") {
    dc.onMessage((m) => {
      const buf = Buffer.isBuffer(m) ? m : Buffer.from(m);
      const text = buf.toString("utf8");
      say({ ev: "ctl", text });
      if (text === "mirrow:pair?") {
        let remote = pairReply;
        if (remote === null) {
          const pair = pc.getSelectedCandidatePair();
          remote = pair && pair.remote ? pair.remote.candidate : "";
          if (remote && !remote.startsWith("a=")) remote = "a=" + remote;
        }
        dc.sendMessage("mirrow:pair=" + remote);
      } else {
        dc.sendMessageBinary(buf);
      }
    });
    return;
  }
  const site = /^site:([0-9]+)$/.exec(label);
  if (label.startsWith("tcp")) return bridge(dc, options.forward);
  if (site && sites.has(Number(site[1]))) return bridge(dc, Number(site[1]));
  say({ ev: "refused", label });
  dc.close();
}

function answer(from, e) {
  if (peer) peer.close();
  const pc = new ndc.PeerConnection("mac", { iceServers: [], bindAddress: "127.0.0.1" });
  peer = pc;
  pc.onStateChange((s) => say({ ev: "state", state: s }));
  pc.onDataChannel((dc) => serveChannel(pc, dc));
  pc.onGatheringStateChange((s) => {
    if (s !== "complete") return;
    let sdp = pc.localDescription().sdp;
    if (mode === "no-candidates") sdp = sdp.split("\r\n").filter((l) => !l.startsWith("a=candidate:")).join("\r\n");
    const session = mode === "other-session" ? crypto.randomUUID().toUpperCase() : e.session;
    const key = mode === "other-key" ? stranger : me;
    send(from, signed({ kind: "answer", from: me.id, to: from, session, sdp }, key));
    say({ ev: "answered", session });
  });
  pc.setRemoteDescription(e.sdp, "offer");
}

function received(from, e) {
  if (e.kind !== "offer") return;
  say(Object.assign({ ev: "offer", from: e.from, session: e.session, sdp: e.sdp }, checkOffer(e)));
  if (mode === "silent") return;
  if (mode === "bye") {
    send(from, signed({ kind: "bye", from: me.id, to: from, session: e.session }, me));
    say({ ev: "answered", session: e.session });
    return;
  }
  answer(from, e);
}

function listen() {
  signedRequest("GET", "/v1/listen", Buffer.alloc(0), (res) => {
    if (res.statusCode !== 200) {
      say({ ev: "error", message: "listen " + res.statusCode });
      return;
    }
    say({ ev: "ready", id: me.id, publicKey: me.point.toString("base64") });
    signal.readStream(res, received, failed);
    res.on("end", () => say({ ev: "error", message: "listen ended" }));
  });
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (m.op === "mode") mode = m.mode;
  else if (m.op === "pair-reply") pairReply = m.text;
  else if (m.op === "close-peer" && peer) peer.close();
  else if (m.op === "exit") process.exit(0);
});
rl.on("close", () => process.exit(0));
listen();
