// A phone-side WebRTC peer the tunnel's tests drive over standard input and output, one JSON object a
// line each way. Usage: node phone.js ndc|wrtc ['{"iceServers":[...],"relay":true}']
//   in:  {"op":"offer"}                 make "ctl", gather, answer {"ev":"offer","sdp"}
//        {"op":"answer","sdp"}          apply our peer's answer
//        {"op":"accept","sdp"}          answer our peer's offer: {"ev":"answer","sdp"}
//        {"op":"open","label"}          open a channel
//        {"op":"send","label","b64"}    one binary message
//        {"op":"bulk","label","bytes"}  that many bytes in 64 KiB messages, 4 MiB/1 MiB back-pressure
//        {"op":"echo"}                  echo every binary message back on its channel
//        {"op":"close","label"}  {"op":"close-peer"}  {"op":"exit"}
//   Dialling a Mac through the signaling service, envelopes signed here with node:crypto:
//        {"op":"listen","base","mac","macKey"}  open our listen stream at `base` (the Mac's id and
//                                       Base64 key); our key is options.pkcs8 (Base64 DER) or new:
//                                       {"ev":"ready","id","publicKey","pkcs8"}
//        {"op":"dial","code"?,"introduce"?}  offer with "ctl" as an envelope (with our key and a pairing
//                                       proof when a code is given), apply the Mac's answer once its
//                                       signature checks: {"ev":"answered","session"}; a bye from the
//                                       Mac: {"ev":"bye","session"}
//        {"op":"bye"}                   a signed bye for the last session
//        {"op":"envelope","kind","code"?,"key"?,"forged"?,"age"?,"from"?}  one crafted envelope for a
//                                       new session with a placeholder offer: our key carried when
//                                       `key`, a proof for `code`, signed by a stranger's key when
//                                       `forged`, its time `age` seconds back, `from` another id
//                                       claimed: {"ev":"crafted","from"}
//        {"op":"replay"}                the last envelope we sent, again, byte for byte
//        {"op":"http","label","b64"}    open a channel, send the bytes once open, and when the channel
//                                       closes: {"ev":"response","label","b64"} (all it carried)
//   out: {"ev":"open"|"closed"|"channel","label"} {"ev":"message","label","b64"}
//        {"ev":"received","label","bytes"} (running total per channel) {"ev":"state","state"}
//        {"ev":"low","label"} {"ev":"sent","label","bytes"}
const readline = require("readline");
const which = process.argv[2] || "ndc";
const options = JSON.parse(process.argv[3] || "{}");
const iceServers = options.iceServers || [];
const HIGH = 4 * 1024 * 1024;
const LOW = 1024 * 1024;
const MESSAGE = 64 * 1024;

function say(o) {
  process.stdout.write(JSON.stringify(o) + "\n");
}

const channels = new Map();
const totals = new Map();
const sinks = new Map(); // label -> Buffers received, for "http"
let echo = false;

// One shape over both libraries: send(buf), close(), buffered(), setLow(n), on(open|close|message|low).
function wrapNdc(dc) {
  return {
    label: dc.getLabel(),
    send: (b) => dc.sendMessageBinary(b),
    close: () => dc.close(),
    buffered: () => dc.bufferedAmount(),
    setLow: (n) => dc.setBufferedAmountLowThreshold(n),
    onOpen: (f) => dc.onOpen(f),
    onClose: (f) => dc.onClosed(f),
    onMessage: (f) => dc.onMessage((m) => f(Buffer.isBuffer(m) ? m : Buffer.from(m))),
    onLow: (f) => dc.onBufferedAmountLow(f),
    isOpen: () => dc.isOpen(),
  };
}
function wrapW3c(dc) {
  dc.binaryType = "arraybuffer";
  return {
    label: dc.label,
    send: (b) => dc.send(b),
    close: () => dc.close(),
    buffered: () => dc.bufferedAmount,
    setLow: (n) => (dc.bufferedAmountLowThreshold = n),
    onOpen: (f) => (dc.onopen = f),
    onClose: (f) => (dc.onclose = f),
    onMessage: (f) => (dc.onmessage = (e) => f(Buffer.from(typeof e.data === "string" ? Buffer.from(e.data) : e.data))),
    onLow: (f) => (dc.onbufferedamountlow = f),
    isOpen: () => dc.readyState === "open",
  };
}

function track(c, opened) {
  channels.set(c.label, c);
  totals.set(c.label, 0);
  const open = () => say({ ev: "open", label: c.label });
  if (opened) open();
  else c.onOpen(open);
  c.onClose(() => {
    say({ ev: "closed", label: c.label });
    const sink = sinks.get(c.label);
    if (sink) {
      sinks.delete(c.label);
      say({ ev: "response", label: c.label, b64: Buffer.concat(sink).toString("base64") });
    }
  });
  c.onLow(() => say({ ev: "low", label: c.label }));
  c.onMessage((buf) => {
    if (echo) c.send(buf);
    if (sinks.has(c.label)) sinks.get(c.label).push(buf);
    const total = totals.get(c.label) + buf.length;
    totals.set(c.label, total);
    if (buf.length <= 1024) say({ ev: "message", label: c.label, b64: buf.toString("base64") });
    else say({ ev: "received", label: c.label, bytes: total });
  });
  return c;
}

let pc;
let localDescription;
let setRemote;
let makeChannel;
let closePeer;

if (which === "ndc") {
  const ndc = require("node-datachannel");
  pc = new ndc.PeerConnection("phone", {
    iceServers,
    bindAddress: "127.0.0.1",
    iceTransportPolicy: options.relay ? "relay" : "all",
  });
  pc.onStateChange((s) => say({ ev: "state", state: s }));
  pc.onDataChannel((dc) => {
    say({ ev: "channel", label: dc.getLabel() });
    track(wrapNdc(dc), dc.isOpen());
  });
  const gathered = new Promise((resolve) => pc.onGatheringStateChange((s) => s === "complete" && resolve()));
  localDescription = async () => {
    await gathered;
    return pc.localDescription().sdp;
  };
  setRemote = async (sdp, type) => pc.setRemoteDescription(sdp, type);
  makeChannel = (label) => track(wrapNdc(pc.createDataChannel(label)), false);
  closePeer = () => pc.close();
} else {
  const { RTCPeerConnection } = require("@roamhq/wrtc");
  pc = new RTCPeerConnection({
    iceServers: iceServers.map((u) => {
      // "turn:user:credential@host:port", credentials percent-encoded, as the W3C form wants them.
      const m = /^(turns?):([^:@]*):([^@]*)@(.*)$/.exec(u);
      if (!m) return { urls: u };
      return { urls: m[1] + ":" + m[4], username: decodeURIComponent(m[2]), credential: decodeURIComponent(m[3]) };
    }),
    iceTransportPolicy: options.relay ? "relay" : "all",
  });
  pc.onconnectionstatechange = () => say({ ev: "state", state: pc.connectionState });
  pc.ondatachannel = (e) => {
    say({ ev: "channel", label: e.channel.label });
    track(wrapW3c(e.channel), e.channel.readyState === "open");
  };
  const gathered = () =>
    new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
    });
  localDescription = async () => {
    await gathered();
    return pc.localDescription.sdp;
  };
  setRemote = async (sdp, type) => {
    await pc.setRemoteDescription({ type, sdp });
    if (type === "offer") await pc.setLocalDescription(await pc.createAnswer());
  };
  makeChannel = (label) => track(wrapW3c(pc.createDataChannel(label)), false);
  closePeer = () => pc.close();
}

function bulk(c, bytes) {
  const chunk = Buffer.alloc(MESSAGE, 0x5a);
  let sent = 0;
  c.setLow(LOW);
  const pump = () => {
    while (sent < bytes && c.buffered() <= HIGH) {
      const n = Math.min(MESSAGE, bytes - sent);
      c.send(n === MESSAGE ? chunk : chunk.subarray(0, n));
      sent += n;
    }
    if (sent >= bytes) say({ ev: "sent", label: c.label, bytes: sent });
  };
  c.onLow(() => {
    say({ ev: "low", label: c.label });
    if (sent < bytes) pump();
  });
  pump();
}

// The signaling side: the same envelope text, request signature and pairing proof the Mac checks.
const crypto = require("node:crypto");
const signal = require("./signal");
let me = null;
let signaling = null; // {base: URL, mac, macKey}
let session = null;

const failed = (e) => say({ ev: "error", message: String(e && e.message ? e.message : e) });
let lastEnvelope = null;
function sendEnvelope(fields, signer) {
  const e = signal.signedEnvelope(Object.assign({ from: me.id, to: signaling.mac }, fields), signer || me);
  sendSigned(Buffer.from(JSON.stringify(e)).toString("base64"));
}
function sendSigned(envelope) {
  lastEnvelope = envelope;
  const body = Buffer.from(JSON.stringify({ to: signaling.mac, envelope }));
  const sent = (res) => {
    res.resume();
    if (res.statusCode !== 202) say({ ev: "error", message: "send " + res.statusCode });
  };
  signal.signedRequest(me, signaling.base, "POST", "/v1/send", body, sent, failed);
}
async function receivedEnvelope(e) {
  if (e.from !== signaling.mac || e.to !== me.id || e.session !== session) return;
  const good = crypto.verify(
    "sha256",
    Buffer.from(signal.envelopeText(e), "utf8"),
    signal.keyOf(Buffer.from(signaling.macKey, "base64")),
    Buffer.from(e.signature || "", "base64"),
  );
  if (!good) return say({ ev: "error", message: "an answer with a bad signature" });
  if (e.kind === "bye") return say({ ev: "bye", session });
  if (e.kind !== "answer") return;
  await setRemote(e.sdp, "answer");
  say({ ev: "answered", session });
}
function listen() {
  const opened = (res) => {
    if (res.statusCode !== 200) return say({ ev: "error", message: "listen " + res.statusCode });
    const pkcs8 = me.privateKey.export({ format: "der", type: "pkcs8" }).toString("base64");
    say({ ev: "ready", id: me.id, publicKey: me.point.toString("base64"), pkcs8 });
    signal.readStream(res, (from, e) => receivedEnvelope(e).catch(failed), failed);
  };
  signal.signedRequest(me, signaling.base, "GET", "/v1/listen", Buffer.alloc(0), opened, failed);
}
async function makeOffer() {
  makeChannel("ctl");
  if (which === "wrtc") await pc.setLocalDescription(await pc.createOffer());
  return localDescription();
}
async function dial(m) {
  session = crypto.randomUUID().toUpperCase();
  const sdp = await makeOffer();
  const nonce = crypto.randomUUID().toUpperCase();
  const fields = { kind: "offer", session, nonce, sdp };
  if (m.code !== undefined || m.introduce) fields.publicKey = me.point.toString("base64");
  if (m.code !== undefined) fields.proof = signal.proofOf(m.code, me.point, signaling.mac, nonce).toString("base64");
  sendEnvelope(fields);
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  try {
    if (m.op === "offer") {
      say({ ev: "offer", sdp: await makeOffer() });
    } else if (m.op === "listen") {
      me = signal.deviceKey(options.pkcs8);
      signaling = { base: new URL(m.base), mac: m.mac, macKey: m.macKey };
      listen();
    } else if (m.op === "dial") {
      await dial(m);
    } else if (m.op === "bye") {
      sendEnvelope({ kind: "bye", session });
    } else if (m.op === "envelope") {
      const nonce = crypto.randomUUID().toUpperCase();
      const fields = { kind: m.kind, session: crypto.randomUUID().toUpperCase(), nonce };
      if (m.kind === "offer") fields.sdp = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
      if (m.kind === "answer") fields.sdp = "v=0\r\n";
      if (m.key) fields.publicKey = me.point.toString("base64");
      if (m.code !== undefined) fields.proof = signal.proofOf(m.code, me.point, signaling.mac, nonce).toString("base64");
      if (m.age) fields.time = Date.now() / 1000 - m.age;
      if (m.from) fields.from = m.from;
      sendEnvelope(fields, m.forged ? signal.deviceKey() : me);
      say({ ev: "crafted", from: fields.from || me.id });
    } else if (m.op === "replay") {
      sendSigned(lastEnvelope);
    } else if (m.op === "http") {
      sinks.set(m.label, []);
      const c = makeChannel(m.label);
      // @roamhq/wrtc reports no open for a channel made after the first one, so its state is
      // watched as well; the request goes once, on whichever comes first.
      let sent = false;
      const go = () => {
        if (sent || !c.isOpen()) return;
        sent = true;
        clearInterval(watch);
        say({ ev: "open", label: m.label });
        c.send(Buffer.from(m.b64, "base64"));
      };
      const watch = setInterval(go, 10);
      c.onOpen(go);
    } else if (m.op === "answer") {
      await setRemote(m.sdp, "answer");
    } else if (m.op === "accept") {
      await setRemote(m.sdp, "offer");
      say({ ev: "answer", sdp: await localDescription() });
    } else if (m.op === "open") {
      makeChannel(m.label);
    } else if (m.op === "send") {
      channels.get(m.label).send(Buffer.from(m.b64, "base64"));
    } else if (m.op === "bulk") {
      bulk(channels.get(m.label), m.bytes);
    } else if (m.op === "echo") {
      echo = true;
    } else if (m.op === "close") {
      channels.get(m.label).close();
    } else if (m.op === "close-peer") {
      closePeer();
      say({ ev: "peer-closed" });
    } else if (m.op === "exit") {
      process.exit(0);
    }
  } catch (e) {
    say({ ev: "error", message: String(e && e.message ? e.message : e) });
  }
});
rl.on("close", () => process.exit(0));
