#!/usr/bin/python3
"""Loopback signalling gateway for the demo and the end-to-end tests.

Usage:
    gateway.py --port PORT [--control-port PORT] [--swift-version N]
               [--ping-interval SECONDS] [--send-delay SECONDS] [--log]

Listens on 127.0.0.1 only. A port of 0 picks a free one. When ready it prints
"LISTENING <port>" on stdout, and "CONTROL <port>" on the next line when a
control port was asked for. --send-delay holds every text frame it sends that
long before it goes out, each frame in its turn (a signalling path of that
latency). --log prints every record received and sent to stderr. SIGTERM and
SIGINT stop it cleanly (exit status 0).

Wire behaviour
--------------
Every text frame holds one JSON object or a JSON array of objects. Records go
out as a JSON array holding one record per frame. A frame text longer than
700 characters (code points) goes out as "MULTIPART" records of 500
characters, each in a frame of its own; inbound "MULTIPART" parts
(multipartID 1..N, finalMultipartID N, content) are joined and the joined text
is handled as a received frame (one level only: a joined text is not joined
again).

  INITIALISE            -> INITIALISATION_SUCCESS with "swift-version"
  CAPABILITIES, PONG    -> nothing (capabilities kept per connection)
  CREATE_TOPIC          -> TOPIC_CREATED | TOPIC_CONFLICT | TOPIC_CREATE_ERROR
                           "timeout": absent or 0 = no expiry, N > 0 = the
                           topic expires N seconds after its creation
                           (TOPIC_EXPIRED to its subscribers); negative or
                           not an integer = TOPIC_CREATE_ERROR
  SUBSCRIBE             -> SUBSCRIBED | SUBSCRIBE_CONFLICT | SUBSCRIBE_ERROR
  UNSUBSCRIBE           -> UNSUBSCRIBED | UNSUBSCRIBE_ERROR
  GET_ALL_TOPIC_DATA    -> TOPIC_DATA {"data": {"name", "data": [{key, value}],
                           "timeout"?}} | TOPIC_DATA_ERROR
  PUBLISH               -> PUBLISHED {key, value, version} | PUBLISH_ERROR;
                           TOPIC_UPDATE {"deleted": false} to the other
                           subscribers
  UNPUBLISH             -> UNPUBLISHED {key, version} | UNPUBLISH_ERROR;
                           TOPIC_UPDATE {"deleted": true, "value": the removed
                           value} to the other subscribers
  SEND_MESSAGE          -> MESSAGE_SENT | SEND_MESSAGE_ERROR; TOPIC_MESSAGE to
                           the other subscribers
  DELETE_TOPIC          -> TOPIC_DELETED to the requester and every subscriber
                           | TOPIC_DELETE_ERROR

Each topic counts its changes; a published or removed key carries the count
reached by that change as its "version", so versions only grow.
Topic names are compared after Unicode NFC normalisation.
With --ping-interval, "PING" goes to every open client periodically.

Control commands (--control-port)
---------------------------------
A WebSocket on 127.0.0.1. Each text frame is one JSON command object; each is
answered, in order, by one JSON object {"ok": true, ...} or
{"ok": false, "error": "..."}. "client" is a connection number (from 1, in
order of acceptance); when absent, the most recently accepted connection.

  {"cmd": "status"}
      -> "accepted", "refused", "clients": [{"id", "open", "registered",
         "closeCode", "closeReason", "path", "userAgent", "capabilities"}]
         (open connections and the last 16 closed ones)
  {"cmd": "records", "client": N}
      -> "records": the records received from the client, in order (the
         frame's own records, "MULTIPART" parts included, then the records of
         a joined message after its last part; the last 1000 are kept, fewer
         when they hold more than 2 MiB of text)
  {"cmd": "next_init", "reply": "INITIALISATION_ERROR" | "SYSTEM_FAILURE" |
   "DROP" | "SILENCE", "count": 1}
      the next `count` INITIALISE records get that reply instead of success;
      "DROP" resets the connection instead, "SILENCE" answers nothing
  {"cmd": "send", "client": N, "text": "..."}
      sends the text as one text frame, unchanged
  {"cmd": "close", "client": N, "code": 1000, "reason": ""}
      closes the connection with a close frame (after queued frames)
  {"cmd": "drop", "client": N}
      resets the TCP connection without a close frame (after queued frames)
  {"cmd": "refuse", "count": N, "drop": false}
      the next N upgrade requests are answered with HTTP 503, or with "drop"
      true the TCP connection is reset before any answer; count 0 cancels
"""

import argparse
import asyncio
import collections
import http
import json
import signal
import sys
import unicodedata

import websockets
from websockets.legacy.server import WebSocketServerProtocol

HOST = "127.0.0.1"

# Bounds on everything that outside input can grow.
MAX_FRAME_BYTES = 1 << 20
MAX_CLIENTS = 64
MAX_TOPICS = 256
MAX_KEYS_PER_TOPIC = 256
MAX_TOPIC_DATA_CHARS = 65536  # keys and values of one topic together
MAX_NAME_CHARS = 256
MAX_MESSAGE_CHARS = 65536
MAX_TIMEOUT_SECONDS = 2**31 - 1
MAX_PARTS = 1000
MAX_PART_BUFFER_CHARS = 1 << 20
MAX_OUTBOX = 4096  # queued frames per client; a client that lets more pile up is dropped
MAX_RECORDS_KEPT = 1000  # per client, and at most MAX_RECORD_LOG_CHARS of JSON text
MAX_RECORD_LOG_CHARS = 2 << 20
MAX_CLOSED_KEPT = 16

SPLIT_ABOVE_CHARS = 700
PART_CHARS = 500

CLOSE_TIMEOUT_SECONDS = 2.0
# A client whose socket closed and that has not registered again at its address within this
# time has its calls ended: the other party of each gets "END".
END_CALLS_AFTER_SECONDS = 10.0
CONTROL_WAIT_SECONDS = 5.0

# Call records. A "CONNECT" goes to the client registered at the callee's
# address (the last segment of its URL path); the others are relayed to the
# other party of their call.
CALL_TYPES = frozenset(
    {"CONNECT", "OFFER", "OFFER_REQUEST", "ANSWER", "ICE_CANDIDATE", "RINGING", "ESTABLISHED", "END",
     "ERROR", "DTMF", "OK", "PROVISIONAL_RESPONSE"}
)
RELAYED_CALL_TYPES = CALL_TYPES - {"CONNECT", "ERROR"}


# Control characters of outside text are escaped in log lines.
CONTROL_ESCAPES = {code: f"\\x{code:02x}" for code in list(range(0x20)) + [0x7F]}


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def encode(value):
    """Compact JSON; falls back to ASCII escapes for text that is not valid UTF-8 (lone surrogates)."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        text = json.dumps(value, separators=(",", ":"))
    return text


class Topic:
    def __init__(self, name, timeout):
        self.name = name
        self.timeout = timeout  # seconds, or None
        self.subscribers = set()  # client ids
        self.data = {}  # key -> value, in order of first publication
        self.data_chars = 0
        self.version = 0  # counts the changes; a change's count is the version of the key it changed
        self.expiry = None  # asyncio.TimerHandle


class Client:
    def __init__(self, client_id, ws):
        self.id = client_id
        self.ws = ws
        self.open = True
        self.registered = False
        self.capabilities = None
        self.close_code = None
        self.close_reason = None
        self.path = ws.path
        self.user_agent = ws.request_headers.get("User-Agent")
        self.records = collections.deque()  # (record, length of its JSON text)
        self.records_chars = 0
        self.parts = {}  # multipartID -> content
        self.parts_final = None
        self.parts_chars = 0
        self.outbox = asyncio.Queue(maxsize=MAX_OUTBOX)
        self.writer = None

    def keep_record(self, record, chars):
        self.records.append((record, chars))
        self.records_chars += chars
        while len(self.records) > MAX_RECORDS_KEPT or self.records_chars > MAX_RECORD_LOG_CHARS:
            self.records_chars -= self.records.popleft()[1]

    def describe(self):
        return {
            "id": self.id,
            "open": self.open,
            "registered": self.registered,
            "closeCode": self.close_code,
            "closeReason": self.close_reason,
            "path": self.path,
            "userAgent": self.user_agent,
            "capabilities": self.capabilities,
        }


class Gateway:
    def __init__(self, swift_version, log):
        self.swift_version = swift_version
        self.log_enabled = log
        self.clients = collections.OrderedDict()  # id -> Client, open and recently closed
        self.next_id = 1
        self.last_id = None
        self.accepted = 0
        self.refused = 0
        self.refuse_count = 0
        self.refuse_drop = False
        self.init_reply = None
        self.init_reply_count = 0
        self.topics = {}  # NFC name -> Topic
        self.calls = {}  # call identifier -> (caller address, callee address)
        self.end_calls_after = END_CALLS_AFTER_SECONDS
        self.call_servers = []  # ICE servers of every "CALL_CONFIG"
        self.send_delay = 0.0  # seconds each text frame waits before it goes out

    # ----- logging -----

    def log(self, text):
        if self.log_enabled:
            print(text.translate(CONTROL_ESCAPES), file=sys.stderr, flush=True)

    # ----- connections -----

    def open_count(self):
        return sum(1 for c in self.clients.values() if c.open)

    def should_refuse(self):
        """Decides on an upgrade request: None to accept, "503" or "drop" to refuse."""
        if self.refuse_count > 0:
            self.refuse_count -= 1
            self.refused += 1
            self.log(f"refusing an upgrade ({'drop' if self.refuse_drop else '503'})")
            return "drop" if self.refuse_drop else "503"
        if self.open_count() >= MAX_CLIENTS:
            self.refused += 1
            self.log("refusing an upgrade: too many clients")
            return "503"
        return None

    async def serve_client(self, ws):
        client = Client(self.next_id, ws)
        self.next_id += 1
        self.last_id = client.id
        self.accepted += 1
        self.clients[client.id] = client
        client.writer = asyncio.get_running_loop().create_task(self.write_loop(client))
        self.log(f"client {client.id} connected ({client.path})")
        try:
            async for frame in ws:
                if isinstance(frame, bytes):
                    self.log(f"<- client {client.id}: binary frame of {len(frame)} bytes ignored")
                    continue
                try:
                    self.handle_text(client, frame, joined=False)
                except Exception as error:  # a fault of ours must not end the connection
                    print(f"gateway: error handling a frame of client {client.id}: {error!r}",
                          file=sys.stderr, flush=True)
        except websockets.ConnectionClosed:
            pass
        finally:
            await self.client_gone(client)

    async def client_gone(self, client):
        client.open = False  # from here on nothing more is queued
        client.close_code = client.ws.close_code
        client.close_reason = client.ws.close_reason
        for topic in self.topics.values():
            topic.subscribers.discard(client.id)
        self.clear_parts(client)
        writer = client.writer
        try:
            client.outbox.put_nowait(("stop", None, None, 0.0))
        except asyncio.QueueFull:
            writer.cancel()
        try:
            await asyncio.wait_for(writer, CLOSE_TIMEOUT_SECONDS + 1)
        except (asyncio.CancelledError, asyncio.TimeoutError):
            pass
        self.log(f"client {client.id} closed (code {client.close_code})")
        if client.registered:
            address = self.address_of(client)
            asyncio.get_running_loop().call_later(self.end_calls_after, self.end_calls_of, address)
        closed = [c.id for c in self.clients.values() if not c.open]
        for old in closed[: max(0, len(closed) - MAX_CLOSED_KEPT)]:
            del self.clients[old]

    @staticmethod
    def fail_outbox(client):
        while not client.outbox.empty():
            _, _, done, _ = client.outbox.get_nowait()
            if done is not None and not done.done():
                done.set_exception(ConnectionError("client is not connected"))

    async def write_loop(self, client):
        """Sends the client's queued frames in order; ends at the "stop" item or when the connection is gone."""
        ws = client.ws
        try:
            while True:
                kind, payload, done, due = await client.outbox.get()
                if kind == "stop":
                    return
                try:
                    if kind == "text":
                        # Each text waits out its own delay; those queued after it wait behind it.
                        late = due - asyncio.get_running_loop().time()
                        if late > 0:
                            await asyncio.sleep(late)
                        await ws.send(payload)
                    elif kind == "close":
                        await ws.close(*payload)
                    elif kind == "drop":
                        ws.transport.abort()
                    if done is not None and not done.done():
                        done.set_result(None)
                except BaseException as error:
                    if done is not None and not done.done():
                        done.set_exception(ConnectionError(f"not done: {error!r}"))
                    if not isinstance(error, Exception) or isinstance(error, websockets.ConnectionClosed):
                        raise
                    print(f"gateway: sending to client {client.id} failed: {error!r}", file=sys.stderr, flush=True)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.fail_outbox(client)

    def enqueue(self, client, kind, payload=None, done=None):
        if not client.open:
            if done is not None:
                done.set_exception(ConnectionError("client is not connected"))
            return
        try:
            due = asyncio.get_running_loop().time() + self.send_delay
            client.outbox.put_nowait((kind, payload, done, due))
        except asyncio.QueueFull:
            print(f"gateway: client {client.id} does not read; dropping it", file=sys.stderr, flush=True)
            client.ws.transport.abort()
            if done is not None:
                done.set_exception(ConnectionError("client outbox full"))

    def send_text(self, client, text, done=None):
        self.log(f"-> client {client.id}: {text}")
        self.enqueue(client, "text", text, done)

    def send_record(self, client, record):
        text = encode([record])
        if len(text) <= SPLIT_ABOVE_CHARS:
            self.send_text(client, text)
            return
        final = (len(text) + PART_CHARS - 1) // PART_CHARS
        for index in range(final):
            part = {
                "type": "MULTIPART",
                "multipartID": index + 1,
                "finalMultipartID": final,
                "content": text[index * PART_CHARS:(index + 1) * PART_CHARS],
            }
            self.send_text(client, encode([part]))

    def send_to_subscribers(self, topic, record, skip=None):
        for client_id in sorted(topic.subscribers):
            client = self.clients.get(client_id)
            if client is not None and client.open and client_id != skip:
                self.send_record(client, record)

    # ----- inbound records -----

    def handle_text(self, client, text, joined):
        try:
            value = json.loads(text)
        except (ValueError, RecursionError):
            self.log(f"<- client {client.id}: not JSON, ignored: {text[:200]!r}")
            return
        records = value if isinstance(value, list) else [value]
        for record in records:
            if not isinstance(record, dict):
                self.log(f"<- client {client.id}: not an object, ignored: {encode(record)[:200]}")
                continue
            encoded = encode(record)
            self.log(f"<- client {client.id}: {encoded}")
            client.keep_record(record, len(encoded))
            self.handle_record(client, record, joined)

    def handle_record(self, client, record, joined):
        kind = record.get("type")
        if kind == "INITIALISE":
            self.initialise(client)
        elif kind == "CAPABILITIES":
            capabilities = record.get("capabilities")
            if isinstance(capabilities, dict):
                client.capabilities = capabilities
        elif kind == "PONG":
            pass
        elif kind == "MULTIPART":
            if joined:
                self.log(f"client {client.id}: a part inside a joined message is ignored")
            else:
                self.receive_part(client, record)
        elif kind in TOPIC_HANDLERS:
            TOPIC_HANDLERS[kind](self, client, record)
        elif kind in CALL_TYPES:
            self.route_call(client, record)
        else:
            self.log(f"client {client.id}: record of type {kind!r} ignored")

    def initialise(self, client):
        if self.init_reply_count > 0:
            self.init_reply_count -= 1
            if self.init_reply == "DROP":
                self.enqueue(client, "drop")
            elif self.init_reply != "SILENCE":
                self.send_record(client, {"type": self.init_reply})
            return
        client.registered = True
        self.send_record(client, {"type": "INITIALISATION_SUCCESS", "swift-version": self.swift_version})

    @staticmethod
    def address_of(client):
        # The last segment of the client's URL path, without its query.
        return (client.path or "").split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]

    def client_at(self, address):
        found = None
        for each in self.clients.values():
            if each.open and each.registered and self.address_of(each) == address:
                found = each
        return found

    def call_config(self, call_id):
        return {"type": "CALL_CONFIG", "callId": call_id, "iceServers": self.call_servers}

    def route_call(self, client, record):
        kind = record.get("type")
        call_id = record.get("provisionalCallId" if kind == "PROVISIONAL_RESPONSE" else "callId")
        if not isinstance(call_id, str):
            return self.log(f"client {client.id}: call record {kind!r} without a call identifier dropped")
        if kind == "CONNECT":
            return self.connect_call(client, call_id, record.get("remoteAddress"))
        parties = self.calls.get(call_id)
        address = self.address_of(client)
        if parties is None and kind == "END" and client.registered:
            # A call this gateway does not know (it restarted, say): the hang-up still reaches the
            # other party, which is one of the registered clients; the others know no such call.
            for each in list(self.clients.values()):
                if each is not client and each.open and each.registered:
                    self.send_record(each, record)
            return
        if parties is None or address not in parties or kind not in RELAYED_CALL_TYPES:
            return self.log(f"client {client.id}: call record {kind!r} for call {call_id!r} dropped")
        other = self.client_at(parties[1] if parties[0] == address else parties[0])
        if kind in ("OFFER", "OFFER_REQUEST"):
            record = dict(record, remoteParty=self.address_of(client))
        if other is not None and other.open:
            self.send_record(other, record)
        if kind == "OK":
            # The caller took the answer: the call is established on both sides.
            for each in (client, other):
                if each is not None and each.open:
                    self.send_record(each, {"type": "ESTABLISHED", "callId": call_id})
        if kind == "END":
            del self.calls[call_id]

    def connect_call(self, client, call_id, address):
        # The kit gives each error type of a call its own status: "NOTFOUND" is notFound, and
        # "FAILED" a failure of the request itself.
        if not isinstance(address, str):
            return self.send_record(client, {"type": "ERROR", "callId": call_id, "errorType": "FAILED",
                                             "reasonPhrase": "CONNECT carries no remoteAddress"})
        callee = self.client_at(address)
        if callee is None:
            return self.send_record(client, {"type": "ERROR", "callId": call_id, "errorType": "NOTFOUND",
                                             "reasonPhrase": f"No client is registered at {address}"})
        self.calls[call_id] = (self.address_of(client), self.address_of(callee))
        self.send_record(callee, {"type": "CONNECT", "callId": call_id, "remoteAddress": self.address_of(client)})
        # The callee's configuration follows its "CONNECT" (it keeps it for the offer to come);
        # the caller's starts its offer.
        self.send_record(callee, self.call_config(call_id))
        self.send_record(client, self.call_config(call_id))

    def end_calls_of(self, address):
        """Ends the calls of `address` unless a client has registered there again."""
        if self.client_at(address) is not None:
            return
        for call_id, parties in list(self.calls.items()):
            if address not in parties:
                continue
            del self.calls[call_id]
            other = self.client_at(parties[1] if parties[0] == address else parties[0])
            self.log(f"call {call_id!r} ended: {address!r} is gone")
            if other is not None:
                self.send_record(other, {"type": "END", "callId": call_id})

    def receive_part(self, client, record):
        part_id = record.get("multipartID")
        final = record.get("finalMultipartID")
        content = record.get("content")
        if not (is_int(part_id) and is_int(final) and isinstance(content, str)
                and 1 <= final <= MAX_PARTS and 1 <= part_id <= final):
            self.log(f"client {client.id}: malformed part refused")
            return
        if client.parts_final is not None and client.parts_final != final:
            self.log(f"client {client.id}: part of another message; the buffered parts are dropped")
            self.clear_parts(client)
        if part_id in client.parts:
            self.log(f"client {client.id}: duplicate part {part_id} dropped")
            return
        if client.parts_chars + len(content) > MAX_PART_BUFFER_CHARS:
            self.log(f"client {client.id}: parts over the buffer limit; the message is dropped")
            self.clear_parts(client)
            return
        client.parts_final = final
        client.parts[part_id] = content
        client.parts_chars += len(content)
        if len(client.parts) == final:
            text = "".join(client.parts[i] for i in range(1, final + 1))
            self.clear_parts(client)
            self.handle_text(client, text, joined=True)

    @staticmethod
    def clear_parts(client):
        client.parts = {}
        client.parts_final = None
        client.parts_chars = 0

    # ----- topics -----

    @staticmethod
    def text_field(record, name):
        value = record.get(name)
        return value if isinstance(value, str) else None

    def find_topic(self, record):
        name = self.text_field(record, "topic")
        if name is None:
            return None
        return self.topics.get(unicodedata.normalize("NFC", name))

    @staticmethod
    def echo_topic(record):
        name = record.get("topic")
        return name if isinstance(name, str) else ""

    def create_topic(self, client, record):
        name = self.text_field(record, "topic")

        def fail(message):
            self.send_record(client, {"type": "TOPIC_CREATE_ERROR", "topic": self.echo_topic(record),
                                      "message": message})

        if name is None or name == "" or len(name) > MAX_NAME_CHARS:
            return fail("Invalid topic name")
        timeout = record.get("timeout")
        if timeout is not None and not (is_int(timeout) and 0 <= timeout <= MAX_TIMEOUT_SECONDS):
            return fail("Invalid timeout")
        key = unicodedata.normalize("NFC", name)
        if key in self.topics:
            return self.send_record(client, {"type": "TOPIC_CONFLICT", "topic": name})
        if len(self.topics) >= MAX_TOPICS:
            return fail("Too many topics")
        topic = Topic(name, timeout if timeout else None)
        if topic.timeout is not None:
            topic.expiry = asyncio.get_running_loop().call_later(topic.timeout, self.expire_topic, key, topic)
        self.topics[key] = topic
        self.send_record(client, {"type": "TOPIC_CREATED", "topic": name})

    def expire_topic(self, key, topic):
        if self.topics.get(key) is not topic:
            return
        del self.topics[key]
        self.log(f"topic {topic.name!r} expired")
        self.send_to_subscribers(topic, {"type": "TOPIC_EXPIRED", "topic": topic.name})

    def subscribe(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        if topic is None:
            return self.send_record(client, {"type": "SUBSCRIBE_ERROR", "topic": name,
                                             "message": "Topic not found"})
        if client.id in topic.subscribers:
            return self.send_record(client, {"type": "SUBSCRIBE_CONFLICT", "topic": name})
        topic.subscribers.add(client.id)
        self.send_record(client, {"type": "SUBSCRIBED", "topic": name})

    def unsubscribe(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        if topic is None or client.id not in topic.subscribers:
            message = "Topic not found" if topic is None else "Not subscribed"
            return self.send_record(client, {"type": "UNSUBSCRIBE_ERROR", "topic": name, "message": message})
        topic.subscribers.discard(client.id)
        self.send_record(client, {"type": "UNSUBSCRIBED", "topic": name})

    def get_all_topic_data(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        if topic is None:
            return self.send_record(client, {"type": "TOPIC_DATA_ERROR", "topic": name,
                                             "message": "Topic not found"})
        snapshot = {"name": topic.name,
                    "data": [{"key": key, "value": value} for key, value in topic.data.items()]}
        if topic.timeout is not None:
            snapshot["timeout"] = topic.timeout
        self.send_record(client, {"type": "TOPIC_DATA", "topic": name, "data": snapshot})

    def publish(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        key = self.text_field(record, "key")
        value = self.text_field(record, "value")

        def fail(message):
            self.send_record(client, {"type": "PUBLISH_ERROR", "topic": name, "key": key or "",
                                      "value": value or "", "message": message})

        if topic is None:
            return fail("Topic not found")
        if key is None:
            return fail("Invalid key")
        if value is None:
            return fail("Invalid value")
        old = topic.data.get(key)
        if old is None and len(topic.data) >= MAX_KEYS_PER_TOPIC:
            return fail("Too many keys")
        chars = topic.data_chars - (len(key) + len(old) if old is not None else 0) + len(key) + len(value)
        if chars > MAX_TOPIC_DATA_CHARS:
            return fail("Topic data limit reached")
        topic.version += 1
        topic.data_chars = chars
        topic.data[key] = value
        self.send_record(client, {"type": "PUBLISHED", "topic": name, "key": key, "value": value,
                                  "version": topic.version})
        self.send_to_subscribers(topic, {"type": "TOPIC_UPDATE", "topic": topic.name, "key": key,
                                         "value": value, "version": topic.version, "deleted": False},
                                 skip=client.id)

    def unpublish(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        key = self.text_field(record, "key")

        def fail(message):
            self.send_record(client, {"type": "UNPUBLISH_ERROR", "topic": name, "key": key or "",
                                      "message": message})

        if topic is None:
            return fail("Topic not found")
        if key is None or key not in topic.data:
            return fail("Key not found")
        value = topic.data.pop(key)
        topic.data_chars -= len(key) + len(value)
        topic.version += 1
        self.send_record(client, {"type": "UNPUBLISHED", "topic": name, "key": key, "version": topic.version})
        self.send_to_subscribers(topic, {"type": "TOPIC_UPDATE", "topic": topic.name, "key": key,
                                         "value": value, "version": topic.version, "deleted": True},
                                 skip=client.id)

    def send_message(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        message = self.text_field(record, "message")

        def fail(text):
            self.send_record(client, {"type": "SEND_MESSAGE_ERROR", "topic": name, "message": text,
                                      "original-message": message or ""})

        if topic is None:
            return fail("Topic not found")
        if message is None:
            return fail("Invalid message")
        if len(message) > MAX_MESSAGE_CHARS:
            return fail("Message too long")
        self.send_record(client, {"type": "MESSAGE_SENT", "topic": name, "message": message})
        self.send_to_subscribers(topic, {"type": "TOPIC_MESSAGE", "topic": topic.name, "message": message},
                                 skip=client.id)

    def delete_topic(self, client, record):
        topic = self.find_topic(record)
        name = self.echo_topic(record)
        if topic is None:
            return self.send_record(client, {"type": "TOPIC_DELETE_ERROR", "topic": name,
                                             "message": "Topic not found"})
        del self.topics[unicodedata.normalize("NFC", name)]
        if topic.expiry is not None:
            topic.expiry.cancel()
        self.send_record(client, {"type": "TOPIC_DELETED", "topic": name, "message": "Topic deleted"})
        self.send_to_subscribers(topic, {"type": "TOPIC_DELETED", "topic": topic.name,
                                         "message": "Topic deleted"}, skip=client.id)

    # ----- periodic PING -----

    async def ping_loop(self, interval):
        while True:
            await asyncio.sleep(interval)
            for client in list(self.clients.values()):
                if client.open:
                    self.send_record(client, {"type": "PING"})

    # ----- control channel -----

    def pick_client(self, command):
        client_id = command.get("client", self.last_id)
        if not is_int(client_id) or client_id not in self.clients:
            raise ValueError("no such client")
        return self.clients[client_id]

    async def control(self, ws):
        try:
            async for frame in ws:
                try:
                    command = json.loads(frame)
                    if not isinstance(command, dict):
                        raise ValueError("a command is a JSON object")
                    reply = await self.run_command(command)
                    reply["ok"] = True
                except Exception as error:
                    reply = {"ok": False, "error": str(error) or repr(error)}
                await ws.send(encode(reply))
        except websockets.ConnectionClosed:
            pass

    async def run_command(self, command):
        name = command.get("cmd")
        if name == "status":
            return {"accepted": self.accepted, "refused": self.refused,
                    "clients": [c.describe() for c in self.clients.values()]}
        if name == "records":
            client = self.pick_client(command)
            return {"client": client.id, "records": [record for record, _ in client.records]}
        if name == "next_init":
            reply = command.get("reply")
            count = command.get("count", 1)
            if reply not in ("INITIALISATION_ERROR", "SYSTEM_FAILURE", "DROP", "SILENCE"):
                raise ValueError("reply is INITIALISATION_ERROR, SYSTEM_FAILURE, DROP or SILENCE")
            if not is_int(count) or count < 0:
                raise ValueError("count is a whole number >= 0")
            self.init_reply, self.init_reply_count = reply, count
            return {}
        if name == "refuse":
            count = command.get("count", 1)
            drop = command.get("drop", False)
            if not is_int(count) or count < 0 or not isinstance(drop, bool):
                raise ValueError("count is a whole number >= 0 and drop a boolean")
            self.refuse_count, self.refuse_drop = count, drop
            return {}
        if name in ("send", "close", "drop"):
            client = self.pick_client(command)
            done = asyncio.get_running_loop().create_future()
            if name == "send":
                text = command.get("text")
                if not isinstance(text, str):
                    raise ValueError("text is a string")
                self.send_text(client, text, done)
            elif name == "close":
                code = command.get("code", 1000)
                reason = command.get("reason", "")
                if not is_int(code) or not (code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011,
                                                     1012, 1013, 1014) or 3000 <= code <= 4999):
                    raise ValueError("code is not a close code that can be sent")
                if not isinstance(reason, str) or len(reason.encode("utf-8")) > 123:
                    raise ValueError("reason is a string of at most 123 bytes")
                self.log(f"-> client {client.id}: close {code} {reason!r}")
                self.enqueue(client, "close", (code, reason), done)
            else:
                self.log(f"-> client {client.id}: TCP reset")
                self.enqueue(client, "drop", None, done)
            await asyncio.wait_for(done, CONTROL_WAIT_SECONDS + self.send_delay)
            return {"client": client.id}
        raise ValueError(f"unknown command {name!r}")


TOPIC_HANDLERS = {
    "CREATE_TOPIC": Gateway.create_topic,
    "SUBSCRIBE": Gateway.subscribe,
    "UNSUBSCRIBE": Gateway.unsubscribe,
    "GET_ALL_TOPIC_DATA": Gateway.get_all_topic_data,
    "PUBLISH": Gateway.publish,
    "UNPUBLISH": Gateway.unpublish,
    "SEND_MESSAGE": Gateway.send_message,
    "DELETE_TOPIC": Gateway.delete_topic,
}


def protocol_class(gateway):
    class GatewayProtocol(WebSocketServerProtocol):
        async def process_request(self, path, request_headers):
            decision = gateway.should_refuse()
            if decision == "drop":
                self.transport.abort()
                raise ConnectionResetError("upgrade dropped on purpose")
            if decision == "503":
                return (http.HTTPStatus.SERVICE_UNAVAILABLE, [("Content-Type", "text/plain")],
                        b"Service unavailable\n")
            return None

    return GatewayProtocol


async def run(args):
    gateway = Gateway(args.swift_version, args.log)
    gateway.end_calls_after = args.end_calls_after
    gateway.send_delay = args.send_delay
    for server in args.call_server:
        url, _, rest = server.partition(",")
        username, _, credential = rest.partition(",")
        entry = {"urls": [url]}
        if username:
            entry["username"] = username
        if credential:
            entry["credential"] = credential
        gateway.call_servers.append(entry)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda: stop.done() or stop.set_result(None))

    server = await websockets.serve(
        gateway.serve_client, HOST, args.port,
        create_protocol=protocol_class(gateway),
        max_size=MAX_FRAME_BYTES, ping_interval=None, close_timeout=CLOSE_TIMEOUT_SECONDS)
    servers = [server]
    print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
    if args.control_port is not None:
        control = await websockets.serve(gateway.control, HOST, args.control_port,
                                         max_size=MAX_FRAME_BYTES, ping_interval=None,
                                         close_timeout=CLOSE_TIMEOUT_SECONDS)
        servers.append(control)
        print(f"CONTROL {control.sockets[0].getsockname()[1]}", flush=True)

    pinger = None
    if args.ping_interval:
        pinger = loop.create_task(gateway.ping_loop(args.ping_interval))
    await stop
    if pinger is not None:
        pinger.cancel()
    for each in servers:
        each.close()
    for each in servers:
        await each.wait_closed()
    for topic in gateway.topics.values():
        if topic.expiry is not None:
            topic.expiry.cancel()


def main():
    parser = argparse.ArgumentParser(description="Loopback signalling gateway (127.0.0.1 only).")
    parser.add_argument("--port", type=int, required=True, help="port to listen on; 0 picks a free one")
    parser.add_argument("--control-port", type=int, help="port of the test control WebSocket; 0 picks one")
    parser.add_argument("--swift-version", type=int, default=1, help="version sent on registration")
    parser.add_argument("--ping-interval", type=float, default=0.0,
                        help="seconds between PING records to each client; 0 (default) sends none")
    parser.add_argument("--call-server", action="append", default=[], metavar="URL[,USERNAME,CREDENTIAL]",
                        help="an ICE server for the CALL_CONFIG sent to both parties of each call (repeatable)")
    parser.add_argument("--end-calls-after", type=float, default=END_CALLS_AFTER_SECONDS,
                        help="seconds after which the calls of a client that closed and did not register again end")
    parser.add_argument("--send-delay", type=float, default=0.0, metavar="SECONDS",
                        help="seconds each text frame sent waits before it goes out, in order; 0 (default): none")
    parser.add_argument("--log", action="store_true", help="print every record received and sent to stderr")
    args = parser.parse_args()
    if args.ping_interval < 0:
        parser.error("--ping-interval must not be negative")
    if not 0 <= args.send_delay <= 60:
        parser.error("--send-delay must be from 0 to 60 seconds")
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
