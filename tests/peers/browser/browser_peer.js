// The other side of a call in headless Chromium, for the tests of the media engine. Starts one
// browser, prints "port <n>" and takes one test's signalling connection on 127.0.0.1: one line per
// message, "<kind> <text>" with "\", CR and LF escaped ("\\", "\r", "\n"), as the tests' other peers.
//
// From the test: "call <VP8|H264> <offer|answer>" (a new connection with the fake camera and
// microphone, video limited to that codec; "offer": the browser offers), "offer <sdp>",
// "answer <sdp>", "candidate <index> <mid> <line>", "stats", "hangup", "bye".
// To the test: "offer <sdp>", "answer <sdp>", "candidate <index> <mid> <line>" (loopback ones only),
// "stats <video frames decoded> <audio packets received> <received video codec>", "error <text>".
'use strict';

const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const escapeText = (text) => text.replace(/\\/g, '\\\\').replace(/\r/g, '\\r').replace(/\n/g, '\\n');
function unescapeText(text) {
  let out = '';
  for (let i = 0; i < text.length; ++i) {
    if (text[i] === '\\' && i + 1 < text.length) {
      const next = text[++i];
      out += next === 'r' ? '\r' : next === 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Runs in the page: one connection at a time, signalling through window.signal (node's).
const PAGE = `<!doctype html><html><body><script>
let pc = null;
let codec = 'VP8';
let media = null;
let early = [];  // candidates that came before the remote description
function preferCodec(transceiver) {
  const wanted = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
    c.mimeType.toLowerCase() === ('video/' + codec).toLowerCase() &&
    (codec !== 'H264' || (/packetization-mode=1/.test(c.sdpFmtpLine) && /profile-level-id=42e01f/.test(c.sdpFmtpLine))));
  transceiver.setCodecPreferences(wanted);
}
window.startCall = async (name, offering) => {
  codec = name;
  early = [];
  pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      window.signal('candidate', event.candidate.sdpMLineIndex + ' ' + (event.candidate.sdpMid || '-') + ' ' +
                    event.candidate.candidate);
    }
  };
  media = media || await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240 } });
  for (const track of media.getTracks()) pc.addTrack(track, media);
  if (offering) {
    for (const t of pc.getTransceivers()) if (t.receiver.track.kind === 'video') preferCodec(t);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    window.signal('offer', offer.sdp);
  }
};
window.remoteDescription = async (type, sdp) => {
  await pc.setRemoteDescription({ type, sdp });
  for (const candidate of early.splice(0)) await pc.addIceCandidate(candidate);
  if (type === 'offer') {
    for (const t of pc.getTransceivers()) if (t.receiver.track.kind === 'video') preferCodec(t);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    window.signal('answer', answer.sdp);
  }
};
window.addCandidate = async (index, mid, line) => {
  const candidate = { candidate: line, sdpMLineIndex: index, sdpMid: mid === '-' ? null : mid };
  if (pc.remoteDescription) {
    await pc.addIceCandidate(candidate);
  } else {
    early.push(candidate);
  }
};
window.readStats = async () => {
  let frames = 0;
  let packets = 0;
  let received = '-';
  const codecs = new Map();
  const report = await pc.getStats();
  report.forEach((s) => { if (s.type === 'codec') codecs.set(s.id, s.mimeType); });
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp') return;
    if (s.kind === 'video') {
      frames = s.framesDecoded || 0;
      received = codecs.get(s.codecId) || '-';
    } else if (s.kind === 'audio') {
      packets = s.packetsReceived || 0;
    }
  });
  return frames + ' ' + packets + ' ' + received;
};
window.hangup = () => { if (pc) pc.close(); pc = null; };
</script></body></html>`;

// Only loopback candidates leave: the call stays on 127.0.0.1.
const onLoopback = (line) => / 127\.0\.0\.1 \d+ typ /.test(line);

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korveli-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KORVELI_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  let socket = null;
  const send = (kind, text) => { if (socket) socket.write(kind + ' ' + escapeText(text) + '\n'); };
  const page = browser.pages()[0] || await browser.newPage();
  await page.exposeFunction('signal', (kind, text) => {
    if (kind === 'candidate' && !onLoopback(text)) return;
    send(kind, text);
  });
  // A page of its own origin on localhost (a secure context, as media needs), served from here.
  await page.route('http://localhost/**', (route) => route.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.goto('http://localhost/peer.html');

  const finish = async (code) => {
    await browser.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  };
  const handle = async (kind, text) => {
    if (kind === 'call') {
      const [codec, role] = text.split(' ');
      await page.evaluate(([c, offering]) => window.startCall(c, offering), [codec, role === 'offer']);
    } else if (kind === 'offer' || kind === 'answer') {
      await page.evaluate(([type, sdp]) => window.remoteDescription(type, sdp), [kind, text]);
    } else if (kind === 'candidate') {
      const [index, mid, ...line] = text.split(' ');
      await page.evaluate(([i, m, l]) => window.addCandidate(i, m, l), [Number(index), mid, line.join(' ')]);
    } else if (kind === 'stats') {
      send('stats', await page.evaluate(() => window.readStats()));
    } else if (kind === 'hangup') {
      await page.evaluate(() => window.hangup());
    } else if (kind === 'bye') {
      await finish(0);
    }
  };

  const server = net.createServer((connection) => {
    socket = connection;
    let pending = '';
    let queue = Promise.resolve();
    connection.setEncoding('utf8');
    connection.on('data', (data) => {
      pending += data;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        const space = line.indexOf(' ');
        const kind = space < 0 ? line : line.slice(0, space);
        const text = space < 0 ? '' : unescapeText(line.slice(space + 1));
        // In order, one at a time; a failure is told and the peer goes on.
        queue = queue.then(() => handle(kind, text)).catch((error) => send('error', String(error)));
      }
    });
    connection.on('close', () => finish(0));
  });
  server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
