#!/usr/bin/env python3
"""A gateway stand-in for cookie_flood.sh: every reply sets a cookie of a new name, as a
gateway that tracks each request would. Prints "port N" once listening."""
import asyncio
import itertools
import sys

BODY = b'{"a":"SUCCESSFUL","id":"1"}'
counter = itertools.count()


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            n = next(counter)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Set-Cookie: visit%d=%d; Path=/\r\nContent-Length: %d\r\n\r\n%s"
                         % (n, n, len(BODY), BODY))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    # Runs until its standard input closes (the benchmark ends).
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
