"""The loopback gateway in a process of its own on free ports, for the examples' tests."""

import asyncio
import os
import sys

import websockets

GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gateway.py")
START = 30.0  # longest wait for the gateway's process to start listening or to end: a bound for a hang


async def start_gateway(*args, stderr=None):
    """Starts the gateway with `args` and returns its process, its WebSocket URL (address
    "gateway") and a connection to its control port."""
    process = await asyncio.create_subprocess_exec(
        sys.executable, GATEWAY, "--port", "0", "--control-port", "0", *args,
        stdout=asyncio.subprocess.PIPE, stderr=stderr)
    ports = {}
    while len(ports) < 2:
        line = await asyncio.wait_for(process.stdout.readline(), START)
        if not line:
            raise RuntimeError("the gateway ended before it listened")
        word, port = line.decode().split()
        ports[word] = int(port)
    control = await websockets.connect(f"ws://127.0.0.1:{ports['CONTROL']}/")
    return process, f"ws://127.0.0.1:{ports['LISTENING']}/gateway", control
