"""WebSocket test client over the python "websockets" client, for tests of the listening side.

Connects to the URL and prints one line per event, as ws_client.js does: "OPEN"; "TEXT <text>"
and "BINARY <hex>" for each message received; "CLOSE <code>" (then exits 0); "ERROR <message>"
(then exits 1). Sends "<name>-0" to "<name>-<count-1>", each once the echo of the one before
has come, 20 ms apart, then one binary message of the bytes of <name>.
Usage: websockets_client.py <url> <name> <count> [--ca <certificate.pem> <server name>]
"""
import asyncio
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def main(args):
    url, name, count = args[0], args[1], int(args[2])
    options = {"compression": None}
    if len(args) > 3 and args[3] == "--ca":
        context = ssl.create_default_context(cafile=args[4])
        options["ssl"] = context
        options["server_hostname"] = args[5]
    try:
        async with websockets.connect(url, **options) as ws:
            say("OPEN")
            outgoing = [f"{name}-{i}" for i in range(count)] + [name.encode()]
            await ws.send(outgoing.pop(0))
            try:
                async for message in ws:
                    if isinstance(message, bytes):
                        say("BINARY " + message.hex())
                    else:
                        say("TEXT " + message)
                    if outgoing:
                        await asyncio.sleep(0.02)
                        await ws.send(outgoing.pop(0))
            except websockets.ConnectionClosed:
                pass
            say(f"CLOSE {ws.close_code}")
    except Exception as error:  # noqa: BLE001 - every failure is reported the same way
        say(f"ERROR {error}")
        sys.exit(1)


asyncio.run(main(sys.argv[1:]))
