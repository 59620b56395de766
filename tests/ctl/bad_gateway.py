#!/usr/bin/python3
"""A gateway that misbehaves, for relay-ctl's tests: listens on 127.0.0.1 only, on a port the
system picks, prints "ready PORT", takes one request on each connection and answers it badly.

    /usr/bin/python3 bad_gateway.py MODE [DELAY]

MODE: stream (bytes without end), trickle (MBAP length 65535, then a byte now and then),
protocol (protocol identifier 1), transaction (another transaction identifier), cut (half a
reply, then the connection closes), rtu-cut (half an RTU reply, then it closes), gateway-0b
(exception 0B: the device behind the gateway did not answer), gateway-0a (exception 0A: the gateway
has no way to the bus), half-header (two bytes of the
MBAP header, then nothing), half-pdu (a header announcing 5 bytes and two of them, then nothing),
twice (each good reply twice in one segment), other-unit (a good reply from the next unit, then the right one, in one segment),
good (good replies), late-0b (a converting gateway to a bus with modules at 1 and 2 only: their
replies at once, exception 0B for any other unit DELAY ms later, 60 by default, one request after
the other as a gateway waits for its bus), reset (the connection reset when a request comes), close (closed when a
request comes). Requests are taken as Modbus TCP when their header says so, else as RTU; a good
reply is the module's: zeros for a read, the standard echo for a write.
"""

import socket
import struct
import sys
import time


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def is_mbap(request):
    return len(request) >= 8 and request[2:4] == b"\x00\x00" and int.from_bytes(request[4:6], "big") == len(request) - 6


def pdu_reply(pdu):
    if pdu[0] == 0x03:
        quantity = int.from_bytes(pdu[3:5], "big")
        return bytes([0x03, 2 * quantity]) + b"\x00\x00" * quantity
    return pdu


def good_reply(request, unit_offset=0):
    if is_mbap(request):
        reply = pdu_reply(request[7:])
        return request[0:2] + b"\x00\x00" + (len(reply) + 1).to_bytes(2, "big") + bytes([request[6] + unit_offset]) + reply
    frame = bytes([request[0] + unit_offset]) + pdu_reply(request[1:-2])
    return frame + crc16(frame)


def reply_for(mode, request):
    if mode == "twice":
        return good_reply(request) * 2
    if mode == "other-unit":
        return good_reply(request, 1) + good_reply(request)
    if mode == "good":
        return good_reply(request)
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
    if mode in ("gateway-0b", "gateway-0a"):
        code = b"\x0b" if mode == "gateway-0b" else b"\x0a"
        return transaction + b"\x00\x00\x00\x03" + unit + bytes([function[0] | 0x80]) + code
    if mode == "rtu-cut":
        return request[0:3]
    return b""


LATE_0B_UNITS = (1, 2)


def serve_late_0b(connection, delay_s):
    pending = b""
    while True:
        data = connection.recv(260)
        if not data:
            return
        pending += data
        while len(pending) >= 6 and len(pending) >= 6 + int.from_bytes(pending[4:6], "big"):
            size = 6 + int.from_bytes(pending[4:6], "big")
            request, pending = pending[:size], pending[size:]
            if request[6] in LATE_0B_UNITS:
                connection.sendall(good_reply(request))
            else:
                time.sleep(delay_s)
                connection.sendall(reply_for("gateway-0b", request))


def serve(mode, connection, delay_ms):
    if mode == "late-0b":
        serve_late_0b(connection, delay_ms / 1000)
        return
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
    elif mode == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode == "close":
        pass
    else:
        while request:
            connection.sendall(reply_for(mode, request))
            request = connection.recv(260)


def main():
    mode = sys.argv[1]
    delay_ms = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(f"ready {listener.getsockname()[1]}", flush=True)
    while True:
        connection, _ = listener.accept()
        try:
            serve(mode, connection, delay_ms)
        except OSError:
            pass
        finally:
            connection.close()


if __name__ == "__main__":
    main()
