#!/usr/bin/env python3
"""A tcp:// far end that streams bytes at full speed and never falls silent, against relay-ctl
(status; read --timeout 1000) and relay-busd (a Modbus TCP client's read through it). Prints the
wall time and the processor time each took.

    bench/streaming_gateway.py BIN_DIR

Network only on 127.0.0.1."""
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def streaming_server():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    chunk = bytes(range(256)) * 256

    def serve(conn):
        try:
            while True:
                conn.sendall(chunk)
        except OSError:
            pass

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server, server.getsockname()[1]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, timeout=120):
    cpu = children_cpu()
    started = time.monotonic()
    run = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return time.monotonic() - started, children_cpu() - cpu, run.returncode, run.stderr.strip().splitlines()[:1]


def busd_read(bin_dir, device):
    work = tempfile.mkdtemp()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(f"device = {device}\nlisten = 127.0.0.1:{port}\nstations = 1\npoll-ms = 60000\n")
    busd = subprocess.Popen([os.path.join(bin_dir, "relay-busd"), "--config", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=120)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        started = time.monotonic()
        sock.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 1, 1))
        try:
            reply = sock.recv(64)
        except socket.timeout:
            reply = b""
        took = time.monotonic() - started
        sock.close()
        with open(f"/proc/{busd.pid}/stat") as f:
            fields = f.read().split(")")[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return took, cpu, reply.hex()
    finally:
        busd.terminate()
        busd.wait()


def main():
    bin_dir = sys.argv[1]
    server, port = streaming_server()
    device = f"tcp://127.0.0.1:{port}"
    ctl = os.path.join(bin_dir, "relay-ctl")
    for args in (["status"], ["--timeout", "1000", "read"]):
        wall, cpu, code, error = timed([ctl, "--port", device] + args)
        print("relay-ctl %-22s %6.2f s, %6.2f s of CPU, exit %d: %s" % (" ".join(args), wall, cpu, code, error[0] if error else ""))
    took, cpu, reply = busd_read(bin_dir, device)
    print("relay-busd, a client's read:  %6.2f s to its answer (%s), the service's CPU %.2f s" % (took, reply, cpu))
    server.close()


if __name__ == "__main__":
    main()
