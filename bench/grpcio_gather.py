#!/usr/bin/env python3
# The reference client of a client stream: Python grpcio's channel and one client-streaming call
# of the echo server's Gather, MESSAGES requests of the text "a" (as bytes made by hand: a plain
# client that encodes nothing) and the one reply, whose text must hold them all. Prints the
# seconds the channel and the call took, the interpreter's start and imports left out.
# Usage: grpcio_gather.py HOST:PORT MESSAGES
import sys
import time

import grpc


def main():
    target, count = sys.argv[1], int(sys.argv[2])
    request = b"\x0a\x01a"  # EchoRequest{text = "a"}
    started = time.monotonic()
    with grpc.insecure_channel(target) as channel:
        gather = channel.stream_unary("/quib.test.Echo/Gather", request_serializer=None,
                                      response_deserializer=None)
        reply = gather(request for _ in range(count))
    print(time.monotonic() - started)
    # EchoReply{text = "a" * count}: the text's field, its length, then its bytes.
    if reply.count(b"a") != count:
        sys.exit("grpcio_gather: the server gathered %d of %d messages" % (reply.count(b"a"), count))


main()
