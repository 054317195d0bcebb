#!/usr/bin/env python3
# The reference client: Python grpcio's channel and one server-streaming call of the echo
# server's Count, every reply read (as bytes: a plain client that parses nothing). Prints the
# seconds the channel and the call took, the interpreter's start and imports left out.
# Usage: grpcio_count.py HOST:PORT REPLY_BYTES REPLIES
import sys
import time

import grpc


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def main():
    target, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    text = ("@%d" % size).encode()
    # EchoRequest{text = "@SIZE", big = COUNT}, written by hand: no generated module needed.
    request = b"\x0a" + varint(len(text)) + text + b"\x10" + varint(count)
    started = time.monotonic()
    with grpc.insecure_channel(target) as channel:
        count_call = channel.unary_stream("/quib.test.Echo/Count", request_serializer=None,
                                          response_deserializer=None)
        got = sum(1 for _ in count_call(request))
    print(time.monotonic() - started)
    if got != count:
        sys.exit("grpcio_count: %d of %d replies" % (got, count))


main()
