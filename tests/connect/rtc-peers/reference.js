// The reference figures the tunnel's own peer is measured against: node-datachannel talking to
// node-datachannel on loopback, with the tunnel's message size (64 KiB) and back-pressure (reading stops
// above 4 MiB buffered, resumes at the 1 MiB low event). Prints one line per figure:
//   open_ms_p50 <ms>         answer applied -> "ctl" open, over warm connections
//   channel_ms_p50 <ms>      a new channel on a live peer, offer -> open
//   offer_to_mb_s <MB/s>     offerer -> answerer throughput
//   answer_to_mb_s <MB/s>    answerer -> offerer throughput
// Usage: node reference.js [connections=20] [megabytes=64]
const nodeDataChannel = require("node-datachannel");

const connections = Number(process.argv[2] || 20);
const megabytes = Number(process.argv[3] || 64);
const MESSAGE = 64 * 1024;
const HIGH = 4 * 1024 * 1024;
const LOW = 1024 * 1024;

function peer(name) {
  return new nodeDataChannel.PeerConnection(name, { iceServers: [], bindAddress: "127.0.0.1" });
}

function waitGathered(pc) {
  return new Promise((resolve) => {
    if (pc.gatheringState() === "complete") return resolve();
    pc.onGatheringStateChange((s) => s === "complete" && resolve());
  });
}

async function connect() {
  const a = peer("a");
  const b = peer("b");
  const remote = new Promise((resolve) => b.onDataChannel((dc) => resolve(dc)));
  const ctl = a.createDataChannel("ctl");
  const opened = new Promise((resolve) => ctl.onOpen(resolve));
  await waitGathered(a);
  const offer = a.localDescription();
  b.setRemoteDescription(offer.sdp, offer.type);
  await waitGathered(b);
  const answer = b.localDescription();
  const start = process.hrtime.bigint();
  a.setRemoteDescription(answer.sdp, answer.type);
  await opened;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { a, b, ctl, remote: await remote, ms };
}

function median(values) {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

async function newChannel(link) {
  const start = process.hrtime.bigint();
  const dc = link.a.createDataChannel("tcp-" + Math.random());
  await new Promise((resolve) => dc.onOpen(resolve));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  dc.close();
  return ms;
}

// Sends `total` bytes from `from` to `to` with the tunnel's back-pressure; MB/s.
function transfer(from, to, total) {
  return new Promise((resolve) => {
    const chunk = Buffer.alloc(MESSAGE, 7);
    let sent = 0;
    let got = 0;
    const start = process.hrtime.bigint();
    from.setBufferedAmountLowThreshold(LOW);
    to.onMessage((m) => {
      got += m.length;
      if (got >= total) {
        const s = Number(process.hrtime.bigint() - start) / 1e9;
        resolve(total / 1e6 / s);
      }
    });
    const pump = () => {
      while (sent < total && from.bufferedAmount() <= HIGH) {
        from.sendMessageBinary(chunk);
        sent += MESSAGE;
      }
    };
    from.onBufferedAmountLow(pump);
    pump();
  });
}

(async () => {
  const opens = [];
  const links = [];
  await connect().then((l) => links.push(l));  // warm-up, not counted
  for (let i = 0; i < connections; i++) {
    const l = await connect();
    opens.push(l.ms);
    links.push(l);
  }
  const channels = [];
  for (let i = 0; i < connections; i++) channels.push(await newChannel(links[0]));
  const total = megabytes * 1024 * 1024;
  const forward = await transfer(links[0].ctl, links[0].remote, total);
  const backward = await transfer(links[1].remote, links[1].ctl, total);
  console.log("open_ms_p50 " + median(opens).toFixed(1));
  console.log("channel_ms_p50 " + median(channels).toFixed(1));
  console.log("offer_to_mb_s " + forward.toFixed(1));
  console.log("answer_to_mb_s " + backward.toFixed(1));
  for (const l of links) {
    l.a.close();
    l.b.close();
  }
  nodeDataChannel.cleanup();
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
