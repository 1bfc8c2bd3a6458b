#!/usr/bin/python3
"""Self-test of the loopback gateway: starts it as a subprocess on free ports and talks to it over WebSockets."""

import asyncio
import json
import signal
import unittest

import websockets

from gateway_process import START, start_gateway

WAIT = 3.0  # longest wait for anything the gateway should send
QUIET = 0.2  # how long "nothing arrives" is watched


class GatewayTest(unittest.IsolatedAsyncioTestCase):
    """Each test gets its own gateway; `gateway_args` adds options."""

    gateway_args = []
    gateway_stderr = None  # inherited, so that a fault of the gateway shows

    async def asyncSetUp(self):
        self.process, self.url, self.control_ws = await start_gateway(*self.gateway_args,
                                                                      stderr=self.gateway_stderr)
        self.sockets = []

    async def asyncTearDown(self):
        await self.control_ws.close()
        self.terminate()
        code = await asyncio.wait_for(self.process.wait(), START)
        for ws in self.sockets:
            await ws.close()
        self.assertEqual(code, 0, "the gateway did not exit cleanly on SIGTERM")

    # ----- helpers -----

    def terminate(self):
        """SIGTERM, sent once: signalling a gateway that has just exited lets Popen reap it
        behind asyncio's child watcher, which then reports exit code 255."""
        if not getattr(self, "terminated", False) and self.process.returncode is None:
            self.terminated = True
            self.process.send_signal(signal.SIGTERM)

    async def connect(self, address=None):
        url = self.url if address is None else self.url.rsplit("/", 1)[0] + "/" + address
        ws = await websockets.connect(url)
        self.sockets.append(ws)
        return ws

    async def control(self, **command):
        await self.control_ws.send(json.dumps(command))
        return json.loads(await asyncio.wait_for(self.control_ws.recv(), WAIT + 3))

    async def control_ok(self, **command):
        reply = await self.control(**command)
        self.assertTrue(reply.pop("ok"), reply)
        return reply

    @staticmethod
    async def send(ws, *records):
        for record in records:
            await ws.send(json.dumps(record))

    async def recv_frame(self, ws):
        """One frame: a JSON array holding one record."""
        records = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        self.assertIsInstance(records, list)
        self.assertEqual(len(records), 1, records)
        return records[0]

    async def recv(self, ws):
        """One record, joined from its parts when it came in parts."""
        record = await self.recv_frame(ws)
        if record.get("type") != "MULTIPART":
            return record
        pieces = [record]
        while len(pieces) < record["finalMultipartID"]:
            pieces.append(await self.recv_frame(ws))
        self.assertEqual([p["multipartID"] for p in pieces], list(range(1, len(pieces) + 1)))
        joined = json.loads("".join(p["content"] for p in pieces))
        self.assertEqual(len(joined), 1)
        return joined[0]

    async def exchange(self, ws, record):
        await self.send(ws, record)
        return await self.recv(ws)

    async def assert_silent(self, *sockets):
        await asyncio.sleep(QUIET)
        for ws in sockets:
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.01)

    async def registered_client(self, address=None):
        ws = await self.connect(address)
        self.assertEqual(await self.exchange(ws, {"type": "INITIALISE"}),
                         {"type": "INITIALISATION_SUCCESS", "swift-version": 1})
        return ws


class CallRoutingTest(GatewayTest):
    async def test_a_call_between_two_addresses(self):
        alice = await self.registered_client("alice")
        bob = await self.registered_client("bob")
        await self.send(alice, {"type": "CONNECT", "callId": "c1", "remoteAddress": "bob"})
        self.assertEqual(await self.recv(bob), {"type": "CONNECT", "callId": "c1", "remoteAddress": "alice"})
        self.assertEqual(await self.recv(bob), {"type": "CALL_CONFIG", "callId": "c1", "iceServers": []})
        self.assertEqual(await self.recv(alice), {"type": "CALL_CONFIG", "callId": "c1", "iceServers": []})
        # An offer reaches the other party with the sender's address as its remote party.
        await self.send(alice, {"type": "OFFER", "callId": "c1", "sdp": "v=0"})
        self.assertEqual(await self.recv(bob), {"type": "OFFER", "callId": "c1", "sdp": "v=0", "remoteParty": "alice"})
        for record in ({"type": "RINGING", "callId": "c1"}, {"type": "ANSWER", "callId": "c1", "sdp": "v=0 a"},
                       {"type": "ICE_CANDIDATE", "callId": "c1", "candidate": "c", "sdpMLineIndex": "0",
                        "sdpMid": "0"}):
            await self.send(bob, record)
            self.assertEqual(await self.recv(alice), record)
        # The caller's OK establishes the call on both sides.
        await self.send(alice, {"type": "OK", "callId": "c1"})
        self.assertEqual(await self.recv(bob), {"type": "OK", "callId": "c1"})
        self.assertEqual(await self.recv(bob), {"type": "ESTABLISHED", "callId": "c1"})
        self.assertEqual(await self.recv(alice), {"type": "ESTABLISHED", "callId": "c1"})
        await self.send(bob, {"type": "END", "callId": "c1"})
        self.assertEqual(await self.recv(alice), {"type": "END", "callId": "c1"})
        # The call is over: its records go nowhere.
        await self.send(bob, {"type": "DTMF", "callId": "c1", "code": "1"})
        await self.assert_silent(alice, bob)

    async def test_a_connect_nobody_can_take(self):
        alice = await self.registered_client("alice")
        cases = [
            ({"remoteAddress": "nobody"}, "NOTFOUND", "No client is registered at nobody"),
            ({}, "FAILED", "CONNECT carries no remoteAddress"),
            ({"remoteAddress": 7}, "FAILED", "CONNECT carries no remoteAddress"),
        ]
        for address, error_type, reason in cases:
            with self.subTest(address=address):
                await self.send(alice, dict({"type": "CONNECT", "callId": "c2"}, **address))
                self.assertEqual(await self.recv(alice), {"type": "ERROR", "callId": "c2", "errorType": error_type,
                                                          "reasonPhrase": reason})


class GoneClientTest(GatewayTest):
    gateway_args = ["--end-calls-after", "0.5"]

    async def call(self, call_id):
        alice = await self.registered_client("alice")
        bob = await self.registered_client("bob")
        await self.send(alice, {"type": "CONNECT", "callId": call_id, "remoteAddress": "bob"})
        for ws in (bob, bob, alice):
            await self.recv(ws)
        return alice, bob

    async def test_the_calls_of_a_client_gone_for_good_end(self):
        alice, bob = await self.call("c1")
        await bob.close()
        self.assertEqual(await self.recv(alice), {"type": "END", "callId": "c1"})

    async def test_a_client_back_in_time_keeps_its_calls(self):
        alice, bob = await self.call("c1")
        await bob.close()
        bob = await self.registered_client("bob")
        await self.assert_silent(alice)
        # The call goes on with the new connection.
        await self.send(bob, {"type": "RINGING", "callId": "c1"})
        self.assertEqual(await self.recv(alice), {"type": "RINGING", "callId": "c1"})

    async def test_a_hang_up_for_an_unknown_call_reaches_the_other_party(self):
        alice = await self.registered_client("alice")
        bob = await self.registered_client("bob")
        await self.send(alice, {"type": "END", "callId": "c-before-restart"})
        self.assertEqual(await self.recv(bob), {"type": "END", "callId": "c-before-restart"})


class RegistrationTest(GatewayTest):
    async def test_initialise_capabilities_and_pong(self):
        ws = await self.connect()
        capabilities = {"client-name": "iOS", "supports-bundle": True}
        # An array frame: only INITIALISE is answered.
        await ws.send(json.dumps([{"type": "CAPABILITIES", "capabilities": capabilities},
                                  {"type": "PONG"}, {"type": "INITIALISE"}]))
        self.assertEqual(await self.recv(ws), {"type": "INITIALISATION_SUCCESS", "swift-version": 1})
        await self.assert_silent(ws)
        status = await self.control_ok(cmd="status")
        self.assertEqual(status["accepted"], 1)
        client = status["clients"][0]
        self.assertEqual((client["open"], client["registered"], client["capabilities"], client["path"]),
                         (True, True, capabilities, "/gateway"))

    async def test_malformed_input_is_ignored(self):
        ws = await self.connect()
        for frame in ["not json", "42", '[1, "x", null]', '{"type":', "[" * 100000, '{"no": "type"}',
                      '{"type": "PING "}', b"\x00\x01binary"]:
            await ws.send(frame)
        await self.assert_silent(ws)
        self.assertEqual(await self.exchange(ws, {"type": "INITIALISE"}),
                         {"type": "INITIALISATION_SUCCESS", "swift-version": 1})

    async def test_frame_over_one_mebibyte_closes_with_1009(self):
        ws = await self.connect()
        await ws.send("x" * ((1 << 20) + 1))
        with self.assertRaises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), WAIT)
        self.assertEqual(ws.close_code, 1009)
        await self.registered_client()  # the gateway goes on serving


class OptionsTest(GatewayTest):
    gateway_args = ["--swift-version", "7", "--ping-interval", "0.1", "--log"]
    gateway_stderr = asyncio.subprocess.PIPE

    async def test_version_periodic_ping_and_log(self):
        ws = await self.connect()
        self.assertEqual(await self.recv(ws), {"type": "PING"})
        await self.send(ws, {"type": "PONG"}, {"type": "INITIALISE"})
        while (record := await self.recv(ws)) == {"type": "PING"}:
            pass
        self.assertEqual(record, {"type": "INITIALISATION_SUCCESS", "swift-version": 7})
        await ws.send('{"type": "PO\u001bNG"')
        await ws.close()
        self.terminate()
        log = (await asyncio.wait_for(self.process.stderr.read(), WAIT)).decode()
        for line in ['<- client 1: {"type":"PONG"}', '-> client 1: [{"type":"PING"}]',
                     '-> client 1: [{"type":"INITIALISATION_SUCCESS","swift-version":7}]',
                     "<- client 1: not JSON, ignored: '{\"type\": \"PO\\x1bNG\"'"]:
            self.assertIn(line, log)


class SendDelayTest(GatewayTest):
    gateway_args = ["--send-delay", "0.5"]

    async def test_every_text_goes_out_late_in_the_order_queued(self):
        ws = await self.connect()
        message = "m" * 1000  # its reply goes out in parts
        await self.send(ws, {"type": "INITIALISE"}, {"type": "CREATE_TOPIC", "topic": "t"},
                        {"type": "SUBSCRIBE", "topic": "t"}, {"type": "SEND_MESSAGE", "topic": "t", "message": message})
        await self.assert_silent(ws)
        self.assertEqual(await self.recv(ws), {"type": "INITIALISATION_SUCCESS", "swift-version": 1})
        self.assertEqual(await self.recv(ws), {"type": "TOPIC_CREATED", "topic": "t"})
        self.assertEqual(await self.recv(ws), {"type": "SUBSCRIBED", "topic": "t"})
        self.assertEqual(await self.recv(ws), {"type": "MESSAGE_SENT", "topic": "t", "message": message})
        # The control's raw text too; its command is answered once the text has gone.
        await self.control_ws.send(json.dumps({"cmd": "send", "text": "[]"}))
        await self.assert_silent(ws)
        self.assertEqual(await asyncio.wait_for(ws.recv(), WAIT), "[]")
        self.assertEqual(json.loads(await asyncio.wait_for(self.control_ws.recv(), WAIT)), {"ok": True, "client": 1})


class TopicTest(GatewayTest):
    async def test_topic_chain_between_two_clients(self):
        a = await self.registered_client()
        b = await self.registered_client()
        t = {"topic": "room"}
        self.assertEqual(await self.exchange(a, {"type": "CREATE_TOPIC", **t}), {"type": "TOPIC_CREATED", **t})
        self.assertEqual(await self.exchange(b, {"type": "CREATE_TOPIC", **t}), {"type": "TOPIC_CONFLICT", **t})
        for ws in (a, b):
            self.assertEqual(await self.exchange(ws, {"type": "SUBSCRIBE", **t}), {"type": "SUBSCRIBED", **t})
        self.assertEqual(await self.exchange(a, {"type": "SUBSCRIBE", **t}), {"type": "SUBSCRIBE_CONFLICT", **t})
        self.assertEqual(await self.exchange(b, {"type": "GET_ALL_TOPIC_DATA", **t}),
                         {"type": "TOPIC_DATA", **t, "data": {"name": "room", "data": []}})

        # Publishing: the publisher hears PUBLISHED, the other subscriber TOPIC_UPDATE; versions grow.
        for version, (key, value) in enumerate([("k1", "v1"), ("k2", "v2"), ("k1", "v3")], start=1):
            self.assertEqual(await self.exchange(a, {"type": "PUBLISH", **t, "key": key, "value": value}),
                             {"type": "PUBLISHED", **t, "key": key, "value": value, "version": version})
            self.assertEqual(await self.recv(b), {"type": "TOPIC_UPDATE", **t, "key": key, "value": value,
                                                  "version": version, "deleted": False})
        self.assertEqual(await self.exchange(b, {"type": "GET_ALL_TOPIC_DATA", **t}),
                         {"type": "TOPIC_DATA", **t, "data": {"name": "room", "data": [
                             {"key": "k1", "value": "v3"}, {"key": "k2", "value": "v2"}]}})

        self.assertEqual(await self.exchange(a, {"type": "UNPUBLISH", **t, "key": "k2"}),
                         {"type": "UNPUBLISHED", **t, "key": "k2", "version": 4})
        self.assertEqual(await self.recv(b), {"type": "TOPIC_UPDATE", **t, "key": "k2", "value": "v2",
                                              "version": 4, "deleted": True})

        self.assertEqual(await self.exchange(a, {"type": "SEND_MESSAGE", **t, "message": "hi"}),
                         {"type": "MESSAGE_SENT", **t, "message": "hi"})
        self.assertEqual(await self.recv(b), {"type": "TOPIC_MESSAGE", **t, "message": "hi"})
        await self.assert_silent(a, b)

        # B leaves; A deletes: only A hears TOPIC_DELETED, once.
        self.assertEqual(await self.exchange(b, {"type": "UNSUBSCRIBE", **t}), {"type": "UNSUBSCRIBED", **t})
        self.assertEqual(await self.exchange(b, {"type": "UNSUBSCRIBE", **t}),
                         {"type": "UNSUBSCRIBE_ERROR", **t, "message": "Not subscribed"})
        self.assertEqual(await self.exchange(a, {"type": "DELETE_TOPIC", **t}),
                         {"type": "TOPIC_DELETED", **t, "message": "Topic deleted"})
        await self.assert_silent(a, b)

    async def test_delete_reaches_every_subscriber_and_names_compare_after_nfc(self):
        a = await self.registered_client()
        b = await self.registered_client()
        composed, decomposed = "caf\u00e9", "cafe\u0301"
        self.assertEqual(await self.exchange(a, {"type": "CREATE_TOPIC", "topic": composed}),
                         {"type": "TOPIC_CREATED", "topic": composed})
        self.assertEqual(await self.exchange(b, {"type": "SUBSCRIBE", "topic": decomposed}),
                         {"type": "SUBSCRIBED", "topic": decomposed})
        self.assertEqual(await self.exchange(a, {"type": "DELETE_TOPIC", "topic": composed}),
                         {"type": "TOPIC_DELETED", "topic": composed, "message": "Topic deleted"})
        self.assertEqual(await self.recv(b), {"type": "TOPIC_DELETED", "topic": composed, "message": "Topic deleted"})

    async def test_error_replies(self):
        ws = await self.registered_client()
        self.assertEqual((await self.exchange(ws, {"type": "CREATE_TOPIC", "topic": "here"}))["type"],
                         "TOPIC_CREATED")
        none, here = {"topic": "none"}, {"topic": "here"}
        cases = [
            ({"type": "SUBSCRIBE", **none}, {"type": "SUBSCRIBE_ERROR", **none, "message": "Topic not found"}),
            ({"type": "UNSUBSCRIBE", **none}, {"type": "UNSUBSCRIBE_ERROR", **none, "message": "Topic not found"}),
            ({"type": "GET_ALL_TOPIC_DATA", **none},
             {"type": "TOPIC_DATA_ERROR", **none, "message": "Topic not found"}),
            ({"type": "PUBLISH", **none, "key": "k", "value": "v"},
             {"type": "PUBLISH_ERROR", **none, "key": "k", "value": "v", "message": "Topic not found"}),
            ({"type": "PUBLISH", **here, "key": "k", "value": 5},
             {"type": "PUBLISH_ERROR", **here, "key": "k", "value": "", "message": "Invalid value"}),
            ({"type": "PUBLISH", **here, "value": "v"},
             {"type": "PUBLISH_ERROR", **here, "key": "", "value": "v", "message": "Invalid key"}),
            ({"type": "UNPUBLISH", **none, "key": "k"},
             {"type": "UNPUBLISH_ERROR", **none, "key": "k", "message": "Topic not found"}),
            ({"type": "UNPUBLISH", **here, "key": "k"},
             {"type": "UNPUBLISH_ERROR", **here, "key": "k", "message": "Key not found"}),
            ({"type": "SEND_MESSAGE", **none, "message": "m"},
             {"type": "SEND_MESSAGE_ERROR", **none, "message": "Topic not found", "original-message": "m"}),
            ({"type": "SEND_MESSAGE", **here, "message": "m" * 65537},
             {"type": "SEND_MESSAGE_ERROR", **here, "message": "Message too long", "original-message": "m" * 65537}),
            ({"type": "DELETE_TOPIC", **none}, {"type": "TOPIC_DELETE_ERROR", **none, "message": "Topic not found"}),
            ({"type": "CREATE_TOPIC", "topic": ""},
             {"type": "TOPIC_CREATE_ERROR", "topic": "", "message": "Invalid topic name"}),
            ({"type": "CREATE_TOPIC"}, {"type": "TOPIC_CREATE_ERROR", "topic": "", "message": "Invalid topic name"}),
        ] + [
            ({"type": "CREATE_TOPIC", **none, "timeout": timeout},
             {"type": "TOPIC_CREATE_ERROR", **none, "message": "Invalid timeout"})
            for timeout in (-1, "5", 1.5, True, 2**31)
        ]
        for request, reply in cases:
            with self.subTest(request=str(request)[:80]):
                self.assertEqual(await self.exchange(ws, request), reply)

    async def test_topic_limits(self):
        ws = await self.registered_client()
        await self.exchange(ws, {"type": "CREATE_TOPIC", "topic": "big"})
        reply = await self.exchange(ws, {"type": "PUBLISH", "topic": "big", "key": "k", "value": "v" * 65536})
        self.assertEqual(reply["message"], "Topic data limit reached")
        for n in range(256):
            await self.send(ws, {"type": "PUBLISH", "topic": "big", "key": str(n), "value": ""})
        for n in range(256):
            self.assertEqual((await self.recv(ws))["type"], "PUBLISHED")
        reply = await self.exchange(ws, {"type": "PUBLISH", "topic": "big", "key": "one more", "value": ""})
        self.assertEqual(reply["message"], "Too many keys")
        # Replacing a value of a known key is still allowed.
        self.assertEqual((await self.exchange(ws, {"type": "PUBLISH", "topic": "big", "key": "0",
                                                   "value": "x"}))["version"], 257)

    async def test_expiry(self):
        a = await self.registered_client()
        await self.exchange(a, {"type": "CREATE_TOPIC", "topic": "short", "timeout": 1})
        await self.exchange(a, {"type": "CREATE_TOPIC", "topic": "deleted early", "timeout": 1})
        await self.exchange(a, {"type": "CREATE_TOPIC", "topic": "lasting", "timeout": 0})
        for name in ("short", "deleted early", "lasting"):
            await self.exchange(a, {"type": "SUBSCRIBE", "topic": name})
        self.assertEqual(await self.exchange(a, {"type": "GET_ALL_TOPIC_DATA", "topic": "short"}),
                         {"type": "TOPIC_DATA", "topic": "short", "data": {"name": "short", "data": [],
                                                                            "timeout": 1}})
        # Deleted and made again without expiry: the first one's timer is gone with it.
        await self.exchange(a, {"type": "DELETE_TOPIC", "topic": "deleted early"})
        await self.exchange(a, {"type": "CREATE_TOPIC", "topic": "deleted early"})
        await self.exchange(a, {"type": "SUBSCRIBE", "topic": "deleted early"})
        self.assertEqual(await self.recv(a), {"type": "TOPIC_EXPIRED", "topic": "short"})
        await self.assert_silent(a)
        self.assertEqual((await self.exchange(a, {"type": "SUBSCRIBE", "topic": "deleted early"}))["type"],
                         "SUBSCRIBE_CONFLICT")
        self.assertEqual((await self.exchange(a, {"type": "SUBSCRIBE", "topic": "short"}))["type"],
                         "SUBSCRIBE_ERROR")
        self.assertEqual((await self.exchange(a, {"type": "SUBSCRIBE", "topic": "lasting"}))["type"],
                         "SUBSCRIBE_CONFLICT")


class MultipartTest(GatewayTest):
    @staticmethod
    def parts(text, size, final=None):
        pieces = [text[i:i + size] for i in range(0, len(text), size)]
        return [{"type": "MULTIPART", "multipartID": n, "finalMultipartID": final or len(pieces), "content": p}
                for n, p in enumerate(pieces, start=1)]

    async def test_inbound_parts_are_joined_in_any_order(self):
        ws = await self.registered_client()
        await self.exchange(ws, {"type": "CREATE_TOPIC", "topic": "t"})
        publish = {"type": "PUBLISH", "topic": "t", "key": "k", "value": "\u00e9\"\\" * 300}
        text = json.dumps(publish, ensure_ascii=False)
        p1, p2, p3 = self.parts(text, -(-len(text) // 3))
        stray = self.parts('{"type": "INITIALISE"}', 10, final=5)[0]
        malformed = [{"type": "MULTIPART", "multipartID": 1, "finalMultipartID": 0, "content": "x"},
                     {"type": "MULTIPART", "multipartID": 4, "finalMultipartID": 3, "content": "x"},
                     {"type": "MULTIPART", "multipartID": "2", "finalMultipartID": 3, "content": "x"},
                     {"type": "MULTIPART", "multipartID": 2, "finalMultipartID": 3},
                     {"type": "MULTIPART", "multipartID": 1, "finalMultipartID": 1001, "content": "x"}]
        # A stray part of another message is dropped when a part with another final number comes;
        # malformed parts and a duplicate are refused without disturbing the buffered ones.
        await self.send(ws, stray, p2, *malformed, p2, p3)
        await self.assert_silent(ws)
        await self.send(ws, p1)
        self.assertEqual(await self.recv(ws), {"type": "PUBLISHED", "topic": "t", "key": "k",
                                               "value": publish["value"], "version": 1})
        # A joined text that is an array of records; a part inside a joined text is not joined again.
        inner = self.parts('{"type": "INITIALISE"}', 10, final=1)[0]
        for part in self.parts(json.dumps([inner, {"type": "INITIALISE"}]), 30):
            await self.send(ws, part)
        self.assertEqual(await self.recv(ws), {"type": "INITIALISATION_SUCCESS", "swift-version": 1})
        await self.assert_silent(ws)
        records = (await self.control_ok(cmd="records"))["records"]
        self.assertEqual([r["type"] for r in records[-5:]],
                         ["MULTIPART", "MULTIPART", "MULTIPART", "MULTIPART", "INITIALISE"])

    async def test_long_outbound_records_go_in_parts(self):
        a = await self.registered_client()
        b = await self.registered_client()
        for ws in (a, b):
            await self.exchange(ws, {"type": "CREATE_TOPIC", "topic": "t"})
            await self.exchange(ws, {"type": "SUBSCRIBE", "topic": "t"})
        value = "\u00e9\"" * 400
        await self.send(a, {"type": "PUBLISH", "topic": "t", "key": "k", "value": value})
        update = {"type": "TOPIC_UPDATE", "topic": "t", "key": "k", "value": value, "version": 1, "deleted": False}
        text = json.dumps([update], ensure_ascii=False, separators=(",", ":"))
        expected = self.parts(text, 500)
        self.assertEqual(len(expected), 3)
        self.assertEqual([await self.recv_frame(b) for _ in expected], expected)
        self.assertEqual((await self.recv(a))["type"], "PUBLISHED")
        # 700 characters still go whole.
        message = "m" * (700 - len('[{"type":"TOPIC_MESSAGE","topic":"t","message":""}]'))
        await self.send(a, {"type": "SEND_MESSAGE", "topic": "t", "message": message})
        self.assertEqual(await self.recv_frame(b), {"type": "TOPIC_MESSAGE", "topic": "t", "message": message})


class ControlTest(GatewayTest):
    async def test_next_init_replies(self):
        for reply in ("INITIALISATION_ERROR", "SYSTEM_FAILURE"):
            with self.subTest(reply=reply):
                await self.control_ok(cmd="next_init", reply=reply, count=2)
                ws = await self.connect()
                for _ in range(2):
                    self.assertEqual(await self.exchange(ws, {"type": "INITIALISE"}), {"type": reply})
                self.assertFalse((await self.control_ok(cmd="status"))["clients"][-1]["registered"])
                self.assertEqual(await self.exchange(ws, {"type": "INITIALISE"}),
                                 {"type": "INITIALISATION_SUCCESS", "swift-version": 1})
                self.assertTrue((await self.control_ok(cmd="status"))["clients"][-1]["registered"])

    async def test_send_close_drop_and_records(self):
        first = await self.registered_client()
        second = await self.registered_client()
        await self.send(first, {"type": "CAPABILITIES"}, {"type": "PONG"})
        await asyncio.sleep(QUIET)
        self.assertEqual((await self.control_ok(cmd="records", client=1))["records"],
                         [{"type": "INITIALISE"}, {"type": "CAPABILITIES"}, {"type": "PONG"}])

        # Raw text goes out unchanged, to the named client or by default the latest one.
        self.assertEqual(await self.control_ok(cmd="send", client=1, text='{"type":"PING"} not json'), {"client": 1})
        self.assertEqual(await asyncio.wait_for(first.recv(), WAIT), '{"type":"PING"} not json')
        await self.control_ok(cmd="send", text="[]")
        self.assertEqual(await asyncio.wait_for(second.recv(), WAIT), "[]")

        await self.control_ok(cmd="close", client=1, code=4001, reason="bye")
        with self.assertRaises(websockets.ConnectionClosed):
            await asyncio.wait_for(first.recv(), WAIT)
        self.assertEqual((first.close_code, first.close_reason), (4001, "bye"))

        await self.control_ok(cmd="drop", client=2)
        with self.assertRaises(websockets.ConnectionClosed):
            await asyncio.wait_for(second.recv(), WAIT)
        self.assertEqual(second.close_code, 1006)

        third = await self.registered_client()
        await third.close(1000)
        await asyncio.sleep(QUIET)
        clients = (await self.control_ok(cmd="status"))["clients"]
        self.assertEqual([(c["id"], c["open"], c["closeCode"]) for c in clients],
                         [(1, False, 4001), (2, False, 1006), (3, False, 1000)])
        self.assertEqual((await self.control_ok(cmd="records", client=3))["records"], [{"type": "INITIALISE"}])

        errors = [{"cmd": "send", "client": 3, "text": "x"}, {"cmd": "close", "client": 3, "code": 1005},
                  {"cmd": "records", "client": 99}, {"cmd": "next_init", "reply": "PING"},
                  {"cmd": "refuse", "count": -1}, {"cmd": "nothing"}]
        for command in errors:
            with self.subTest(command=command):
                reply = await self.control(**command)
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"])

    async def test_bounds_of_records_and_clients(self):
        ws = await self.connect()
        await ws.send(json.dumps([{"type": "PONG", "n": n} for n in range(1005)]))
        await asyncio.sleep(QUIET)
        records = (await self.control_ok(cmd="records"))["records"]
        self.assertEqual([r["n"] for r in records], list(range(5, 1005)))

        others = [await self.connect() for _ in range(63)]
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(self.url)
        self.assertEqual(refused.exception.status_code, 503)
        await others.pop().close()
        await asyncio.sleep(QUIET)
        await self.registered_client()

    async def test_refuse_upgrades(self):
        await self.control_ok(cmd="refuse", count=2)
        for _ in range(2):
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(self.url)
            self.assertEqual(refused.exception.status_code, 503)
        await self.registered_client()

        await self.control_ok(cmd="refuse", count=1, drop=True)
        with self.assertRaises((websockets.InvalidHandshake, ConnectionError, EOFError)):
            await websockets.connect(self.url)
        await self.registered_client()
        status = await self.control_ok(cmd="status")
        self.assertEqual((status["accepted"], status["refused"]), (2, 3))


if __name__ == "__main__":
    unittest.main()
