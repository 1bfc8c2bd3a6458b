#!/usr/bin/python3
"""The example client prints texts from outside with their control characters escaped: a gateway
error text holding a line break stays on the event's own line.

    test_client_output.py path/to/korveli-client
"""

import asyncio
import json
import os
import signal
import sys
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from gateway_process import start_gateway  # noqa: E402

CLIENT = None
LIMIT = 30.0  # bounds a hang only


class ClientOutputTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.gateway, self.url, self.control_ws = await start_gateway()

    async def asyncTearDown(self):
        await self.control_ws.close()
        self.gateway.send_signal(signal.SIGTERM)
        await asyncio.wait_for(self.gateway.wait(), LIMIT)

    async def send(self, record):
        await self.control_ws.send(json.dumps({"cmd": "send", "text": json.dumps(record)}))
        reply = json.loads(await asyncio.wait_for(self.control_ws.recv(), LIMIT))
        self.assertTrue(reply.get("ok"), reply)

    async def test_a_line_break_in_a_gateway_error_text_is_printed_escaped(self):
        client = await asyncio.create_subprocess_exec(
            CLIENT, "--timeout", "20", self.url, "join", "room", "expect-message", "room", "done",
            stdout=asyncio.subprocess.PIPE, stderr=None)
        lines = []
        try:
            while not any(line.startswith("ok: join room") for line in lines):
                line = await asyncio.wait_for(client.stdout.readline(), LIMIT)
                self.assertTrue(line, f"the client ended before it joined: {lines}")
                lines.append(line.decode().rstrip("\n"))
            # An error text with a line break that would forge a line of the client's own.
            await self.send({"type": "SEND_MESSAGE_ERROR", "topic": "room", "original-message": "hi",
                             "message": "refused\nok: delete room"})
            await self.send({"type": "TOPIC_MESSAGE", "topic": "room", "message": "done"})
            rest, _ = await asyncio.wait_for(client.communicate(), LIMIT)
        finally:
            if client.returncode is None:
                client.kill()
                await client.wait()
        lines += rest.decode().splitlines()
        self.assertEqual(client.returncode, 0, lines)
        self.assertIn('event: topicDidNotSendMessageMessage topic=room original="hi" '
                      'message="refused\\nok: delete room"', lines)
        self.assertFalse([line for line in lines if line.startswith("ok: delete")], lines)


if __name__ == "__main__":
    CLIENT = sys.argv.pop(1)
    unittest.main()
