#!/usr/bin/python3
"""A gateway that misbehaves, for relay-ctl's tests: listens on 127.0.0.1 only, on a port the
system picks, prints "ready PORT", takes one request on each connection and answers it badly.

    /usr/bin/python3 bad_gateway.py MODE

MODE: stream (bytes without end), trickle (MBAP length 65535, then a byte now and then),
protocol (protocol identifier 1), transaction (another transaction identifier), cut (half a
reply, then the connection closes), rtu-cut (half an RTU reply, then it closes), gateway-0b
(exception 0B: the device behind the gateway did not answer), half-header (two bytes of the
MBAP header, then nothing), half-pdu (a header announcing 5 bytes and two of them, then nothing).
"""

import socket
import sys
import time


def reply_for(mode, request):
    transaction = request[0:2]
    unit = request[6:7]
    function = request[7:8]
    if mode == "protocol":
        return transaction + b"\x00\x01\x00\x05" + unit + function + b"\x02\x00\x55"
    if mode == "transaction":
        other = bytes([transaction[0] ^ 0x40, transaction[1]])
        return other + b"\x00\x00\x00\x05" + unit + function + b"\x02\x00\x55"
    if mode == "cut":
        return transaction + b"\x00\x00\x00\x05" + unit + function
    if mode == "gateway-0b":
        return transaction + b"\x00\x00\x00\x03" + unit + bytes([function[0] | 0x80]) + b"\x0b"
    if mode == "rtu-cut":
        return request[0:3]
    return b""


def serve(mode, connection):
    request = connection.recv(260)
    if not request:
        return
    if mode == "stream":
        block = bytes(range(256)) * 16
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            connection.sendall(block)
    elif mode == "trickle":
        connection.sendall(request[0:2] + b"\x00\x00\xff\xff")
        for _ in range(200):
            time.sleep(0.05)
            connection.sendall(b"\x01")
    elif mode in ("half-header", "half-pdu"):
        start = request[0:2] if mode == "half-header" else request[0:2] + b"\x00\x00\x00\x05" + request[6:7] + request[7:8]
        connection.sendall(start)
        time.sleep(10)
    elif mode in ("cut", "rtu-cut"):
        connection.sendall(reply_for(mode, request))
    else:
        while request:
            connection.sendall(reply_for(mode, request))
            request = connection.recv(260)


def main():
    mode = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(f"ready {listener.getsockname()[1]}", flush=True)
    while True:
        connection, _ = listener.accept()
        try:
            serve(mode, connection)
        except OSError:
            pass
        finally:
            connection.close()


if __name__ == "__main__":
    main()
