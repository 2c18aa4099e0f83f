"""A share consumer built on an independent WebRTC implementation (Debian's python3-aiortc).

It opens the channel "fs" as the offering side and talks in whole binary messages:
  1. prints its offer as one JSON line {"offer": sdp} on standard output;
  2. reads the host's answer as one JSON line {"answer": sdp} on standard input;
  3. once the channel is open, sends each message of the hex list given as the first argument;
  4. prints every message it receives as {"message": hex}, until it has the number given as the
     second argument, then {"done": true} and exits; {"error": text} and exit 1 on a failure.
No ICE server is configured, so only this computer's own addresses are used.
"""
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


async def main(to_send, expected):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel("fs")
    received = asyncio.Queue()
    opened = asyncio.Event()

    @channel.on("open")
    def on_open():
        opened.set()

    @channel.on("message")
    def on_message(message):
        received.put_nowait(message)

    await pc.setLocalDescription(await pc.createOffer())
    say({"offer": pc.localDescription.sdp})
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=json.loads(line)["answer"], type="answer"))
    await asyncio.wait_for(opened.wait(), 15)
    for message in to_send:
        channel.send(message)
    for _ in range(expected):
        message = await asyncio.wait_for(received.get(), 15)
        if isinstance(message, str):
            message = message.encode()
        say({"message": message.hex()})
    say({"done": True})
    await pc.close()


if __name__ == "__main__":
    try:
        messages = [bytes.fromhex(h) for h in sys.argv[1].split(",") if h] if len(sys.argv) > 1 else []
        asyncio.run(main(messages, int(sys.argv[2]) if len(sys.argv) > 2 else 0))
    except Exception as error:  # reported to the test as a line, not a trace
        say({"error": repr(error)})
        sys.exit(1)
