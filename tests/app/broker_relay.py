#!/usr/bin/python3
"""A TCP relay between the service and the broker, for end-to-end tests of broker outages.

Killing the relay is the outage as the service sees it: every relayed connection is cut and new
ones are refused. Starting it again on the same port ends the outage. One process, no forks, so
one kill takes every connection with it.

usage: broker_relay.py LISTEN_PORT UPSTREAM_PORT   (LISTEN_PORT 0: any free port)
Prints the port it listens on as the first line, then relays until killed.
"""
import asyncio
import sys

CONNECT_TIMEOUT_S = 10


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(listen_port, upstream_port):
    async def relay(client_reader, client_writer):
        try:
            upstream_reader, upstream_writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", upstream_port), CONNECT_TIMEOUT_S)
        except (OSError, asyncio.TimeoutError):
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))

    server = await asyncio.start_server(relay, "127.0.0.1", listen_port, reuse_address=True)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2])))


if __name__ == "__main__":
    main()
