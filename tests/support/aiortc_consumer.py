"""A share consumer or screen viewer built on an independent WebRTC implementation (Debian's
python3-aiortc).

It opens one data channel as the offering side and talks in whole messages:
  1. prints its offer as one JSON line {"offer": sdp} on standard output;
  2. reads the host's answer as one JSON line {"answer": sdp} on standard input;
  3. once the channel is open, sends each message of the hex list given as the first argument;
  4. prints every message it receives as {"message": hex}, until it has the number given as the
     second argument, then {"done": true} and exits; {"error": text} and exit 1 on a failure.

With "until-close" as the second argument (and the channel's label as the third, "fs" when
absent) it follows the channel to its end instead: it prints {"open": true} when the channel
opens, each message it receives as {"text": text} or {"size": bytes, "head": hex of its first 256
bytes}, sends the hex messages of every {"send": [hex, ...]} line it reads meanwhile, and prints
{"closed": true} when the channel closes, then exits. Each of these lines carries "at", the
moment it happened on the monotonic clock, in seconds.

No ICE server is configured, so only this computer's own addresses are used.
"""
import asyncio
import json
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


async def read_line():
    return await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


async def answered(pc, label):
    channel = pc.createDataChannel(label)
    await pc.setLocalDescription(await pc.createOffer())
    say({"offer": pc.localDescription.sdp})
    line = await read_line()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=json.loads(line)["answer"], type="answer"))
    return channel


async def count_messages(to_send, expected):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    received = asyncio.Queue()
    opened = asyncio.Event()
    channel = await answered(pc, "fs")

    @channel.on("open")
    def on_open():
        opened.set()

    @channel.on("message")
    def on_message(message):
        received.put_nowait(message)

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


def event(value):
    value["at"] = time.monotonic()
    say(value)


async def until_close(to_send, label):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    closed = asyncio.Event()
    channel = await answered(pc, label)

    @channel.on("open")
    def on_open():
        event({"open": True})
        for message in to_send:
            channel.send(message)

    @channel.on("message")
    def on_message(message):
        if isinstance(message, str):
            event({"text": message})
        else:
            event({"size": len(message), "head": message[:256].hex()})

    @channel.on("close")
    def on_close():
        closed.set()

    async def follow_input():
        while True:
            line = await read_line()
            if not line:
                return
            for message in json.loads(line).get("send", []):
                if channel.readyState == "open":
                    channel.send(bytes.fromhex(message))

    reader = asyncio.ensure_future(follow_input())
    await closed.wait()
    event({"closed": True})
    reader.cancel()
    await pc.close()


if __name__ == "__main__":
    try:
        messages = [bytes.fromhex(h) for h in sys.argv[1].split(",") if h] if len(sys.argv) > 1 else []
        if len(sys.argv) > 2 and sys.argv[2] == "until-close":
            asyncio.run(until_close(messages, sys.argv[3] if len(sys.argv) > 3 else "fs"))
        else:
            asyncio.run(count_messages(messages, int(sys.argv[2]) if len(sys.argv) > 2 else 0))
    except Exception as error:  # reported to the test as a line, not a trace
        say({"error": repr(error)})
        sys.exit(1)
