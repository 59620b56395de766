#!/usr/bin/env python3
"""relay-busd shared by two Modbus TCP clients on relay-sim's line: one reads a unit nobody
answers, back to back; the other reads a module that answers. Prints the second client's
latencies (median, p99, worst) and, as a contrast, the same with the first client away.

    bench/absent_station.py BIN_DIR [READS]

BIN_DIR holds relay-sim and relay-busd (build/bin of a build). Network only on 127.0.0.1."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_request(tid, unit):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 1, 1)


def exchange(sock, tid, unit):
    sock.sendall(read_request(tid, unit))
    header = b""
    while len(header) < 6:
        part = sock.recv(6 - len(header))
        if not part:
            raise ConnectionError("closed")
        header += part
    length = struct.unpack(">H", header[4:6])[0]
    body = b""
    while len(body) < length:
        part = sock.recv(length - len(body))
        if not part:
            raise ConnectionError("closed")
        body += part
    return body


def connect(port):
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def measure(port, reads, with_absent):
    stop = threading.Event()

    def flood():
        sock = connect(port)
        tid = 0
        try:
            while not stop.is_set():
                tid = (tid + 1) & 0xFFFF
                exchange(sock, tid, 9)
        except OSError:
            pass  # the service stopped first
        sock.close()

    flooder = threading.Thread(target=flood, daemon=True) if with_absent else None
    if flooder:
        flooder.start()
        time.sleep(0.3)
    sock = connect(port)
    latencies = []
    for tid in range(1, reads + 1):
        started = time.monotonic()
        body = exchange(sock, tid, 1)
        latencies.append((time.monotonic() - started) * 1000)
        if body[1] != 3:
            print("unexpected reply", body.hex(), file=sys.stderr)
        time.sleep(0.02)
    stop.set()
    sock.close()
    latencies.sort()
    return latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99) - 1], latencies[-1]


def main():
    bin_dir = sys.argv[1]
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    work = tempfile.mkdtemp()
    link = os.path.join(work, "bus")
    port = free_port()
    sim = subprocess.Popen([os.path.join(bin_dir, "relay-sim"), "--pty", link, "--address", "1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(link):
        time.sleep(0.05)
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(f"device = {link}\nlisten = 127.0.0.1:{port}\nstations = 1\npoll-ms = 60000\n")
    busd = subprocess.Popen([os.path.join(bin_dir, "relay-busd"), "--config", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        alone = measure(port, reads, False)
        shared = measure(port, reads, True)
        print("reads of unit 1, alone:                 median %.1f ms, p99 %.1f ms, worst %.1f ms" % alone)
        print("with a client reading absent unit 9:    median %.1f ms, p99 %.1f ms, worst %.1f ms" % shared)
    finally:
        busd.terminate()
        busd.wait()
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    main()
