"""WebSocket test peer over the python "websockets" server.

Listens on 127.0.0.1, on a port the system chooses, and prints "PORT <n>" once it listens.
The request paths are the scenarios of ws_peer.js (the fragmented message has no ping
between its fragments here), and /close4001, which closes with 4001 "custom".
Usage: websockets_peer.py [--tls <certificate.pem> <key.pem> [--tls11]]; --tls11 offers TLS 1.1
and nothing else.
"""
import asyncio
import http
import ssl
import sys
import warnings

import websockets


async def process_request(path, request_headers):
    path = path.split("?")[0]
    if path == "/refuse":
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"Not Found"
    if path == "/silent":
        await asyncio.sleep(3600)
    return None


async def serve(ws, *unused):
    path = ws.path.split("?")[0]
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/ping":
        pong = await ws.ping(b"ping-payload")
        await pong  # resolves only for a pong that carries the same payload
        await ws.send("pong:ping-payload")
    elif path == "/close1001":
        await ws.close(1001, "going away")
    elif path == "/close4001":
        await ws.close(4001, "custom")
    elif path == "/drop":
        ws.transport.close()
    elif path == "/fragmented":
        await ws.send(["Hello, ", "fragmented ", "world"])
    elif path == "/burst":
        for i in range(1000):
            await ws.send(str(i))
    else:
        await ws.close(1008, "unknown scenario")
    await ws.wait_closed()


def tls_context(args):
    if not args or args[0] != "--tls":
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args[1], args[2])
    if "--tls11" in args:
        warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.1 on purpose
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    return context


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0, process_request=process_request,
                                max_size=4 * 1024 * 1024, compression=None, ping_interval=None,
                                ssl=tls_context(sys.argv[1:])) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
