"""The other side of a call in Python's aiortc (Debian's python3-aiortc), registered on the loopback
gateway (examples/gateway/gateway.py) with the kit's wire protocol: a WebRTC implementation that
shares nothing with the kit's media engine.

Usage: aiortc_peer.py <gateway port> <address>. Registers at ws://127.0.0.1:<port>/<address>, then
listens on 127.0.0.1 for one test's control connection, prints "port <n>" and takes one line per
message, "<kind> <text>" with "\\", CR and LF escaped ("\\\\", "\\r", "\\n"), as the tests' other
peers:

From the test: "dial <address> <codecs>" (places a call), "accept <codecs>" (answers the next
incoming call), "stats", "hangup" (sends "END"), "bye". <codecs> is "all", "unbundled" (all, and the answer
sent declines bundling), "VP8", "H264" or
"H264-high" (aiortc's H.264 format named High profile, 640c1f, in its descriptions).
A call's connection closes in a task of its own, whichever side ended it: the next request is read
at once, and a call placed or answered after it waits for that close.
To the test: "ready" (to an "accept": the calls before have closed and the next incoming call is
answered, so the test may dial now), "stats <video frames decoded> <audio frames decoded>
<video codec of the answer> <ended 0|1> <candidates before their description> <candidates without sdpMid>
<header extension parse errors> <header extensions seen: each element's profile:id:length, "/", each
block's profile:length:first bytes>", "error <text>".

Two adjustments to this aiortc release: host candidates only on 127.0.0.1 (the address the kit's
ICE is pinned to in the tests), and a header extension that aiortc's parser cannot read is
counted and skipped instead of dropping the packet with an exception.
"""
import asyncio
import json
import re
import struct
import sys
import uuid

import aioice.ice
import aiortc.codecs
import aiortc.rtp
import websockets
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]

EXTENSIONS_SEEN = set()  # (profile, id, length) of every header extension element received
BLOCKS_SEEN = set()  # (profile, length, first bytes) of every header extension block received
PARSE_ERRORS = [0]
_unpack = aiortc.rtp.unpack_header_extensions
_parse = aiortc.rtp.HeaderExtensionsMap.get


def unpack_recording(profile, value):
    elements = _unpack(profile, value)
    for x_id, x_value in elements:
        EXTENSIONS_SEEN.add((profile, x_id, len(x_value)))
    return elements


def parse_tolerant(self, profile, value):
    BLOCKS_SEEN.add((profile, len(value), value[:8].hex()))
    try:
        return _parse(self, profile, value)
    except (struct.error, ValueError):
        PARSE_ERRORS[0] += 1
        return aiortc.rtp.HeaderExtensions()


aiortc.rtp.unpack_header_extensions = unpack_recording
aiortc.rtp.HeaderExtensionsMap.get = parse_tolerant


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
            out.append({"r": "\r", "n": "\n"}.get(text[i], text[i]))
        else:
            out.append(text[i])
        i += 1
    return "".join(out)


def high_profile(on):
    """aiortc's constrained baseline H.264 format named High profile (640c1f), or back."""
    for codec in aiortc.codecs.CODECS["video"]:
        level = codec.parameters.get("profile-level-id")
        if level in ("42e01f", "640c1f"):
            codec.parameters["profile-level-id"] = "640c1f" if on else "42e01f"


def prefer(pc, codecs):
    """Limits the video line to the codecs asked for."""
    high_profile(codecs == "H264-high")
    if codecs in ("all", "unbundled"):
        return
    name = "H264" if codecs.startswith("H264") else codecs
    level = "640c1f" if codecs == "H264-high" else "42e01f"
    wanted = [c for c in RTCRtpSender.getCapabilities("video").codecs
              if c.mimeType.lower() == "video/" + name.lower()
              and (name != "H264" or (c.parameters.get("packetization-mode") == "1"
                                       and c.parameters.get("profile-level-id", "").lower() == level))]
    for transceiver in pc.getTransceivers():
        if transceiver.kind == "video":
            transceiver.setCodecPreferences(wanted)


def first_video_codec(sdp):
    section = sdp.split("m=video", 1)
    if len(section) < 2:
        return "-"
    lines = section[1].split("\r\n")
    formats = lines[0].split()[2:]
    port = lines[0].split()[0] if lines[0].split() else "0"
    if port == "0" or not formats:
        return "-"
    for line in lines:
        if line.startswith("a=rtpmap:" + formats[0] + " "):
            return line.split(" ", 1)[1].split("/")[0]
    return "-"


class Peer:
    def __init__(self, gateway):
        self.gateway = gateway
        self.control = None
        self.pc = None
        self.call_id = None
        self.codecs = "all"
        self.accepting = None
        self.described = False
        self.early = []
        self.running = set()  # requests and closes in tasks of their own
        self.closing = set()  # of those, the connections closing
        self.reset()

    def reset(self):
        self.frames = {"video": 0, "audio": 0}
        self.codec = "-"
        self.ended = False
        self.candidates_before_description = 0
        self.candidates_without_mid = 0
        self.tasks = []

    def tell(self, kind, text=""):
        if self.control:
            self.control.write((kind + " " + escape(text) + "\n").encode())

    async def send(self, record):
        await self.gateway.send(json.dumps(record))

    def spawn(self, work):
        """Runs `work` in a task of its own, its failure told to the test."""
        task = asyncio.ensure_future(handle(self, work))
        self.running.add(task)
        task.add_done_callback(self.running.discard)
        return task

    def close_connection(self):
        """Closes the call's connection in a task of its own, so that no request waits behind it."""
        if self.pc:
            task = self.spawn(self.pc.close())
            self.closing.add(task)
            task.add_done_callback(self.closing.discard)

    async def closed(self):
        """Returns once the connections closing have closed."""
        while self.closing:
            await asyncio.wait(set(self.closing))

    async def accept(self, codecs):
        """Answers the next incoming call with `codecs`, and says "ready" once the calls before have closed."""
        self.accepting = codecs
        await self.closed()
        self.tell("ready")

    async def new_connection(self):
        self.close_connection()
        await self.closed()
        self.reset()
        self.described = False
        self.early = []
        pc = RTCPeerConnection()
        self.pc = pc

        @pc.on("track")
        def on_track(track):
            self.tasks.append(asyncio.ensure_future(self.count(track)))

        pc.addTrack(AudioStreamTrack())
        pc.addTrack(VideoStreamTrack())
        prefer(pc, self.codecs)
        return pc

    async def count(self, track):
        try:
            while True:
                await track.recv()
                self.frames[track.kind] += 1
        except Exception:  # the track ended
            pass

    async def remote(self, sdp, kind):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
        self.described = True
        for candidate in self.early:
            await self.pc.addIceCandidate(candidate)
        self.early = []

    async def dial(self, address, codecs):
        self.codecs = codecs
        self.call_id = "aiortc-" + uuid.uuid4().hex
        await self.new_connection()
        await self.send({"type": "CONNECT", "callId": self.call_id, "remoteAddress": address})

    async def on_record(self, record):
        kind = record.get("type")
        if kind == "MULTIPART":
            return  # joined by on_frame
        if kind == "CONNECT" and self.accepting is not None:
            self.call_id = record["callId"]
            self.codecs = self.accepting
            self.accepting = None
            await self.new_connection()
            return
        if record.get("callId") != self.call_id:
            return
        if kind == "CALL_CONFIG" and self.pc and not self.pc.localDescription and self.pc.remoteDescription is None:
            if self.call_id.startswith("aiortc-"):
                offer = await self.pc.createOffer()
                await self.pc.setLocalDescription(offer)
                await self.send({"type": "OFFER", "callId": self.call_id,
                                 "sdp": self.pc.localDescription.sdp})
        elif kind == "OFFER":
            await self.remote(record["sdp"], "offer")
            answer = await self.pc.createAnswer()
            await self.pc.setLocalDescription(answer)
            sdp = self.pc.localDescription.sdp
            if self.codecs == "unbundled":  # the answer as a peer that declines bundling writes it
                sdp = re.sub(r"a=group:BUNDLE[^\r\n]*\r\n", "", sdp)
            self.codec = first_video_codec(sdp)
            await self.send({"type": "RINGING", "callId": self.call_id})
            await self.send({"type": "ANSWER", "callId": self.call_id, "sdp": sdp})
        elif kind == "ANSWER":
            self.codec = first_video_codec(record["sdp"])
            await self.remote(record["sdp"], "answer")
            await self.send({"type": "OK", "callId": self.call_id})
        elif kind == "ICE_CANDIDATE":
            line = record.get("candidate", "")
            mid = record.get("sdpMid", "")
            if not mid:
                self.candidates_without_mid += 1
            if line.startswith("a="):
                line = line[2:]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            if not line:
                return
            candidate = candidate_from_sdp(line)
            candidate.sdpMid = mid or None
            candidate.sdpMLineIndex = int(record.get("sdpMLineIndex", "0"))
            if not self.described:
                self.candidates_before_description += 1
                self.early.append(candidate)
            else:
                await self.pc.addIceCandidate(candidate)
        elif kind == "END":
            self.ended = True
            self.close_connection()

    async def hangup(self):
        await self.send({"type": "END", "callId": self.call_id})
        self.ended = True
        self.close_connection()

    def stats(self):
        seen = ",".join("%x:%d:%d" % each for each in sorted(EXTENSIONS_SEEN)) or "-"
        seen += "/" + (",".join("%x:%d:%s" % each for each in sorted(BLOCKS_SEEN)) or "-")
        return "%d %d %s %d %d %d %d %s" % (self.frames["video"], self.frames["audio"], self.codec, int(self.ended),
                                            self.candidates_before_description, self.candidates_without_mid,
                                            PARSE_ERRORS[0], seen)


async def gateway_records(peer):
    parts = {}
    async for frame in peer.gateway:
        records = json.loads(frame)
        for record in records if isinstance(records, list) else [records]:
            if record.get("type") == "MULTIPART":
                parts[record["multipartID"]] = record["content"]
                if len(parts) == record["finalMultipartID"]:
                    joined = json.loads("".join(parts[i] for i in sorted(parts)))
                    parts = {}
                    for each in joined if isinstance(joined, list) else [joined]:
                        await handle(peer, peer.on_record(each))
            else:
                await handle(peer, peer.on_record(record))


async def handle(peer, work):
    try:
        await work
    except Exception as error:  # told to the test; the peer goes on
        peer.tell("error", "%s: %s" % (type(error).__name__, error))


async def main():
    port, address = sys.argv[1], sys.argv[2]
    gateway = await websockets.connect("ws://127.0.0.1:%s/%s" % (port, address), max_size=1 << 20,
                                       compression=None, ping_interval=None)
    await gateway.send(json.dumps({"type": "INITIALISE"}))
    while json.loads(await gateway.recv())[0].get("type") != "INITIALISATION_SUCCESS":
        pass
    peer = Peer(gateway)
    records = asyncio.ensure_future(gateway_records(peer))
    done = asyncio.get_running_loop().create_future()

    async def serve(reader, writer):
        peer.control = writer
        while line := await reader.readline():
            kind, _, text = line.decode().rstrip("\n").partition(" ")
            text = unescape(text)
            # A request that waits for a close runs in a task of its own; the next one is read at once.
            if kind == "dial":
                address, codecs = text.split(" ")
                peer.spawn(peer.dial(address, codecs))
            elif kind == "accept":
                peer.spawn(peer.accept(text))
            elif kind == "stats":
                peer.tell("stats", peer.stats())
            elif kind == "hangup":
                await handle(peer, peer.hangup())
            elif kind == "bye":
                break
        if not done.done():
            done.set_result(None)

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await done
    records.cancel()
    peer.close_connection()
    await peer.closed()
    await gateway.close()


asyncio.run(main())
