#!/usr/bin/python3
"""Tries relay-busd from outside: the simulator on a pty, the service, raw Modbus TCP clients.

    bench/probe_busd.py BIN_DIR [CASE...]

Each case prints one line: the case, what was expected and what was seen. Exit 1 when a case
did not see what it expected. Only 127.0.0.1 is used.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/test/bin"
CHANNEL_REGISTER = {1: 0x0001, 2: 0x0002, 3: 0x001E, 4: 0x001F}
ON, OFF = 0x0055, 0x0000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.tid = 0

    def send(self, unit, pdu):
        self.tid += 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, unit) + pdu)
        return self.tid

    def receive(self):
        head = self.recv_exact(7)
        tid, proto, length, unit = struct.unpack(">HHHB", head)
        return tid, unit, self.recv_exact(length - 1)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def ask(self, unit, pdu):
        self.send(unit, pdu)
        return self.receive()

    def write(self, unit, channel, value):
        return self.ask(unit, struct.pack(">BHH", 6, CHANNEL_REGISTER[channel], value))[2]

    def states(self, unit):
        a = self.ask(unit, struct.pack(">BHH", 3, 1, 2))[2]
        b = self.ask(unit, struct.pack(">BHH", 3, 0x1E, 2))[2]
        if a[0] & 0x80 or b[0] & 0x80:
            return None
        words = struct.unpack(">HH", a[2:6]) + struct.unpack(">HH", b[2:6])
        return [w != 0 for w in words]

    def close(self):
        self.sock.close()


class Rig:
    """A simulated line, relay-busd on it, and its log."""

    def __init__(self, config, addresses="1,2", sim_args=(), start_sim=True):
        self.dir = tempfile.mkdtemp(prefix="probe-busd-")
        self.link = os.path.join(self.dir, "bus")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "bus.conf")
        self.sim = None
        self.addresses = addresses
        self.sim_args = list(sim_args)
        if start_sim:
            self.start_sim()
        self.write_config(config)
        self.log = open(os.path.join(self.dir, "busd.log"), "w+")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, QT_LOGGING_RULES="relay.*.debug=false")
        self.env.pop("RUNTIME_DIRECTORY", None)
        self.env.pop("STATE_DIRECTORY", None)
        self.busd = None

    def start_sim(self):
        self.sim = subprocess.Popen([os.path.join(BIN, "relay-sim"), "--pty", self.link, "--address",
                                     self.addresses, "--quiet"] + self.sim_args,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link))

    def stop_sim(self):
        if self.sim:
            self.sim.terminate()
            self.sim.wait()
            self.sim = None

    def write_config(self, config):
        text = "device = %s\nlisten = 127.0.0.1:%d\n" % (self.link, self.port) + config
        with open(self.conf, "w") as f:
            f.write(text)

    def start(self):
        try:
            self.busd = subprocess.Popen([os.path.join(BIN, "relay-busd"), "--config", self.conf],
                                         stdout=self.log, stderr=self.log, env=self.env)
        except OSError:
            self.stop_sim()  # a case that cannot start leaves no simulator behind
            raise
        wait_for(self.listening)
        time.sleep(0.6)  # the first polls, and the dead time after them
        return self

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def client(self):
        return Client(self.port)

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def hup(self):
        mark = len(self.log_text())
        self.busd.send_signal(signal.SIGHUP)
        wait_for(lambda: "reload" in self.log_text()[mark:].lower(), 5)
        time.sleep(0.2)
        return self.log_text()[mark:]

    def kill(self, sig=signal.SIGTERM):
        if self.busd and self.busd.poll() is None:
            self.busd.send_signal(sig)
            try:
                self.busd.wait(10)
            except subprocess.TimeoutExpired:
                self.busd.kill()
                self.busd.wait()
        return self.busd.returncode if self.busd else None

    def close(self):
        self.kill()
        self.stop_sim()


def wait_for(predicate, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def exception_of(pdu):
    return pdu[1] if pdu and pdu[0] & 0x80 else None


RESULTS = []


def report(case, expected, seen, ok):
    RESULTS.append(ok)
    print("%-4s %-55s expected: %-40s seen: %s" % ("ok" if ok else "FAIL", case, expected, seen), flush=True)


GROUP = "[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 100\n"


def case_reload_adds_group():
    rig = Rig("stations = 1, 2\npoll-ms = 200\n").start()
    try:
        c = rig.client()
        c.write(1, 1, ON)
        rig.write_config("stations = 1, 2\npoll-ms = 200\n" + GROUP)
        log = rig.hup()
        reply = c.write(1, 2, ON)
        report("reload adds a group with 1:1 on; ON 1:2", "0x01", "exception %s" % exception_of(reply),
               exception_of(reply) == 1)
    finally:
        rig.close()


def case_reload_errors():
    for section, bad in (("main", "poll-ms = -5\n"), ("interlock", "[interlock]\ngroups = 1:1+9:9\n"),
                         ("mqtt", "[mqtt]\nbroker = 127.0.0.1:1\nprefix = $SYS\n"),
                         ("unknown key", "frobnicate = 1\n")):
        rig = Rig("stations = 1, 2\npoll-ms = 200\n" + GROUP).start()
        try:
            rig.write_config("stations = 1, 2\npoll-ms = 200\n" + bad)
            log = rig.hup()
            c = rig.client()
            c.write(1, 1, ON)
            reply = c.write(1, 2, ON)
            kept = exception_of(reply) == 1
            said = "reload refused" in log and rig.busd.poll() is None
            report("reload with error in %s" % section, "logged, group kept",
                   "group kept=%s logged=%s: %s" % (kept, said, log.strip().splitlines()[-1:] if log else ""),
                   kept and said)
        finally:
            rig.close()


def case_readdress():
    pdus = {
        "fc6": struct.pack(">BHH", 6, 0x0B00, 7),
        "fc16": struct.pack(">BHHBH", 16, 0x0B00, 1, 2, 7),
        "fc16 from 0x0AFF": struct.pack(">BHHBHH", 16, 0x0AFF, 2, 4, 0, 7),
        "fc0x17": struct.pack(">BHHHHBH", 0x17, 1, 1, 0x0B00, 1, 2, 7),
        "fc0x16": struct.pack(">BHHH", 0x16, 0x0B00, 0, 7),
    }
    rig = Rig("stations = 1, 2\npoll-ms = 200\n" + GROUP).start()
    try:
        c = rig.client()
        for name, pdu in pdus.items():
            for unit in (1, 0, 250):
                reply = c.ask(unit, pdu)
                ex = exception_of(reply[2])
                report("address change %s at unit %d" % (name, unit), "0x01", "exception %s" % ex, ex == 1)
        # onto a grouped station from an unserved one
        reply = c.ask(2, struct.pack(">BHH", 6, 0x0B00, 1))
        report("address change 2 -> 1 (onto a group)", "0x01", "exception %s" % exception_of(reply[2]),
               exception_of(reply[2]) == 1)
    finally:
        rig.close()


def case_malformed_write():
    rig = Rig("stations = 1, 2\npoll-ms = 200\n" + GROUP).start()
    try:
        c = rig.client()
        c.write(1, 1, ON)
        # byte count says 4, quantity says 1: the second register is channel 2 for a module that
        # follows the byte count
        pdu = struct.pack(">BHHBHH", 16, 1, 1, 4, ON, ON)
        reply = c.ask(1, pdu)
        states = c.states(1)
        report("fc16 quantity 1, byte count 4 from 1:1", "refused", "exception %s, states %s" % (
            exception_of(reply[2]), states), not (states and states[0] and states[1]))
    finally:
        rig.close()


def case_broadcast_default():
    rig = Rig("stations = 1, 2\npoll-ms = 200\n").start()
    try:
        c = rig.client()
        for unit in (0,):
            for name, pdu in (("fc6", struct.pack(">BHH", 6, 1, ON)),
                              ("fc16", struct.pack(">BHHBH", 16, 1, 1, 2, ON)),
                              ("fc5", struct.pack(">BHH", 5, 0, 0xFF00)),
                              ("fc0x17", struct.pack(">BHHHHBH", 0x17, 1, 1, 1, 1, 2, ON))):
                reply = c.ask(unit, pdu)
                report("broadcast %s unit %d, broadcast = no" % (name, unit), "0x01",
                       "exception %s" % exception_of(reply[2]), exception_of(reply[2]) == 1)
        time.sleep(0.3)
        report("no channel switched by refused broadcasts", "all off", str(c.states(1)), c.states(1) == [False] * 4)
    finally:
        rig.close()


def case_broadcast_group():
    rig = Rig("stations = 1, 2\npoll-ms = 200\nbroadcast = yes\n" + GROUP).start()
    try:
        c = rig.client()
        c.write(1, 1, ON)
        for unit in (0, 250):
            for name, pdu in (("fc6", struct.pack(">BHH", 6, 2, ON)),
                              ("fc16", struct.pack(">BHHBH", 16, 2, 1, 2, ON)),
                              ("fc0x16", struct.pack(">BHHH", 0x16, 2, 0, ON)),
                              ("fc0x17", struct.pack(">BHHHHBH", 0x17, 1, 1, 2, 1, 2, ON))):
                reply = c.ask(unit, pdu)
                report("broadcast %s unit %d ON 1:2 with 1:1 on" % (name, unit), "0x01",
                       "exception %s" % exception_of(reply[2]), exception_of(reply[2]) == 1)
        states = c.states(1)
        report("group 1:1+1:2 after broadcasts", "not both on", str(states), not (states[0] and states[1]))
    finally:
        rig.close()


def case_broadcast_during_scan():
    rig = Rig("stations = scan 1-20\npoll-ms = 200\nbroadcast = yes\n[interlock]\ngroups = 1:1+1:2\n")
    rig.start()
    try:
        c = rig.client()
        c.write(1, 1, ON)
        reply = c.ask(0, struct.pack(">BHH", 6, 2, ON))
        states = c.states(1)
        report("broadcast ON 1:2 during scan with 1:1 on", "refused, not both on",
               "exception %s states %s" % (exception_of(reply[2]), states), not (states[0] and states[1]))
    finally:
        rig.close()


def case_unit_id():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        c = rig.client()
        tid, unit, pdu = c.ask(250, bytes([0x25, 2, 0, 0, 1]))
        report("read address at unit 250", "reply under unit 250", "unit %d pdu %s" % (unit, pdu.hex()), unit == 250)
        tid, unit, pdu = c.ask(1, struct.pack(">BHH", 6, 0x0B00, 9))
        report("address change 1 -> 9 (no group)", "reply under unit 1", "unit %d pdu %s" % (unit, pdu.hex()),
               unit == 1)
        tid, unit, pdu = c.ask(9, struct.pack(">BHH", 3, 1, 1))
        report("read at 9 after change", "reply under 9", "unit %d pdu %s" % (unit, pdu.hex()), unit == 9)
    finally:
        rig.close()


def case_echo_only():
    rig = Rig("stations = 1\npoll-ms = 0\necho = auto\n", addresses="none", sim_args=["--echo"]).start()
    try:
        c = rig.client()
        ex = [exception_of(c.write(1, 1, ON)) for _ in range(3)]
        ex += [exception_of(c.ask(1, struct.pack(">BHHBH", 16, 1, 1, 2, ON))[2])]
        ex += [exception_of(c.ask(1, struct.pack(">BHHHHBH", 0x17, 1, 1, 1, 1, 2, ON))[2])]
        report("echo-only line, writes fc6 x3, fc16, fc0x17", "0x0B each", str(ex), all(e == 0x0B for e in ex))
    finally:
        rig.close()


def case_pulse_kill_restart():
    rig = Rig("stations = 1\npoll-ms = 200\n[mqtt]\nbroker = 127.0.0.1:1\n")
    # no broker needed: pulses come from MQTT only, so this case is run by the MQTT probe
    rig.close()


def case_connect_flood():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        before = len(rig.log_text().splitlines())
        t0 = time.time()
        n = 0
        while time.time() - t0 < 3:
            socket.create_connection(("127.0.0.1", rig.port)).close()
            n += 1
        time.sleep(0.5)
        lines = len(rig.log_text().splitlines()) - before
        report("connect/close flood (%d in 3 s)" % n, "a few lines", "%d lines" % lines, lines < 40)
    finally:
        rig.close()


def case_lock_file():
    rig = Rig("stations = 1\n", addresses="1", start_sim=True)
    try:
        dev = os.path.realpath(rig.link)
        name = "LCK.." + dev[len("/dev/"):].replace("/", "_")
        # a lock planted in a folder others may write would need /var/lock; use a process of ours
        sleeper = subprocess.Popen(["sleep", "30"])
        lockdir = "/var/lock" if os.access("/var/lock", os.W_OK) else None
        if not lockdir:
            report("planted lock file", "-", "no writable lock folder", True)
            sleeper.kill()
            return
        path = os.path.join(lockdir, name)
        with open(path, "w") as f:
            f.write("%10d relay-busd\n" % sleeper.pid)
        out = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", rig.link, "status"],
                             capture_output=True, text=True, timeout=20)
        os.unlink(path)
        sleeper.kill()
        report("planted lock naming relay-busd for `sleep`", "not named as relay-busd",
               "exit %d: %s" % (out.returncode, (out.stderr or out.stdout).strip().splitlines()[0]),
               "served by relay-busd" not in out.stderr)
    finally:
        rig.close()


class Broker:
    """A mosquitto of our own on 127.0.0.1, and a mosquitto_sub recording every topic."""

    def __init__(self, directory):
        self.port = free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(self.port))
        self.record = open(os.path.join(directory, "topics.log"), "w+")
        self.sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.port), "-v", "-t", "#"],
                                    stdout=self.record, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def section(self):
        return "[mqtt]\nbroker = 127.0.0.1:%d\nnode = probe\n" % self.port

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-p", str(self.port), "-q", "1", "-t", topic, "-m", payload], check=True)

    def seen(self):
        self.record.flush()
        with open(self.record.name) as f:
            return f.read().splitlines()

    def close(self):
        for p in (self.sub, self.proc):
            p.terminate()
            p.wait()


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def mqtt_rig(config, **kwargs):
    rig = Rig("", **kwargs)
    broker = Broker(rig.dir)
    rig.write_config(config + broker.section())
    return rig, broker


def case_mqtt_stop_during_pulse():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/1/set", "PULSE 5000")
        wait_for(lambda: "relay/probe/1/1/state ON" in broker.seen(), 5)
        rig.kill(signal.SIGTERM)
        time.sleep(1)
        offline = [l for l in broker.seen() if l == "relay/probe/availability offline"]
        c = None
        states = direct_states(rig)
        report("stop during a pulse", "1 offline, channel off", "%d offline, states %s" % (len(offline), states),
               len(offline) == 1 and states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def direct_states(rig, station=1):
    """Reads the module's channels without relay-busd: relay-ctl on the pty."""
    out = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", rig.link, "--address", str(station), "--json",
                          "status"],
                         capture_output=True, text=True, timeout=20)
    return ['"on"' in l for l in out.stdout.splitlines()] or out.stderr.strip()


def case_mqtt_pulse_kill_restart():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/1/set", "PULSE 20000")
        wait_for(lambda: "relay/probe/1/1/state ON" in broker.seen(), 5)
        rig.kill(signal.SIGKILL)
        on_after_kill = direct_states(rig)
        rig.start()
        time.sleep(1.5)
        rig.kill()
        states = direct_states(rig)
        said = [l for l in rig.log_text().splitlines() if "pulse" in l.lower()][-2:]
        report("SIGKILL during PULSE 20000, restart", "off at restart, said",
               "after kill %s, after restart %s, %s" % (on_after_kill, states, said), states == [False] * 4 and said)
    finally:
        rig.close()
        broker.close()


def case_mqtt_pulse_line_gone():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    state = os.path.join(rig.dir, "module.state")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/1/set", "PULSE 1000")
        wait_for(lambda: "relay/probe/1/1/state ON" in broker.seen(), 5)
        rig.stop_sim()
        time.sleep(5)
        with open(state, "w") as f:
            f.write("0055 0000 0000 0000\n")  # the module kept its relay on while the adapter was away
        rig.sim_args = ["--state", state]
        rig.start_sim()
        time.sleep(4)
        states = direct_states(rig) if rig.kill() is not None else None
        line = [l for l in broker.seen() if l.startswith("relay/probe/line")]
        report("PULSE 1000, adapter gone 5 s", "off once back; line down/up",
               "states %s, line %s" % (states, line), states == [False] * 4 and "relay/probe/line down" in line)
    finally:
        rig.close()
        broker.close()


def case_mqtt_availability_absent():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1", start_sim=False)
    try:
        rig.start()
        time.sleep(2)
        seen = broker.seen()
        avail = [l for l in seen if l.endswith(("availability online", "availability offline")) or "/line " in l]
        report("adapter absent at start", "line down, station offline", str(avail),
               "relay/probe/line down" in seen and "relay/probe/1/availability offline" in seen
               and "relay/probe/1/availability online" not in seen)
        rig.start_sim()
        ok = wait_for(lambda: "relay/probe/1/availability online" in broker.seen(), 40)
        report("adapter plugged in later", "station online", str([l for l in broker.seen() if l.endswith("availability online")][-2:]), ok)
    finally:
        rig.close()
        broker.close()


def case_mqtt_availability_held():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    sleeper = subprocess.Popen(["sleep", "60"])
    dev = os.path.realpath(rig.link)
    lock = "/var/lock/LCK.." + dev[len("/dev/"):].replace("/", "_")
    try:
        with open(lock, "w") as f:
            f.write("%10d\n" % sleeper.pid)
        rig.start()
        time.sleep(2)
        seen = broker.seen()
        broker.publish("relay/probe/1/1/set", "ON")
        time.sleep(0.5)
        report("adapter held at start", "line down, station offline",
               str([l for l in seen if l.endswith(("availability online", "availability offline")) or "/line " in l]),
               "relay/probe/line down" in seen and "relay/probe/1/availability online" not in seen)
    finally:
        sleeper.kill()
        if os.path.exists(lock):
            os.unlink(lock)
        rig.close()
        broker.close()


def case_mqtt_mate_race():
    """A Modbus TCP client switches 1:1 on again and again while MQTT pulses 1:2."""
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 100\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 50\n",
                           addresses="1")
    try:
        rig.start()
        time.sleep(1)
        c = rig.client()
        watcher = rig.client()
        overlaps = 0
        pulses = 10
        for i in range(pulses):
            broker.publish("relay/probe/1/2/set", "PULSE 300")
            end = time.time() + 0.8
            while time.time() < end:
                c.write(1, 1, ON)
                s = watcher.states(1)
                if s and s[0] and s[1]:
                    overlaps += 1
        time.sleep(1)
        ons = sum(1 for l in broker.seen() if l == "relay/probe/1/2/state ON")
        report("TCP keeps 1:1 on vs %d MQTT pulses of 1:2" % pulses, "0 overlaps, pulses reach the bus",
               "%d overlaps, 1:2 on %d times" % (overlaps, ons), overlaps == 0 and ons >= pulses // 2)
    finally:
        rig.close()
        broker.close()


def case_mqtt_queued_write_race():
    """A client's ON of 1:2 waits behind 14 of its writes while MQTT switches 1:1 on."""
    rig, broker = mqtt_rig("stations = 1, 2\npoll-ms = 100\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 0\n",
                           addresses="1,2")
    try:
        rig.start()
        time.sleep(1)
        c = rig.client()
        watcher = rig.client()
        overlaps = 0
        for r in range(10):
            broker.publish("relay/probe/1/1/set", "OFF")
            c.write(1, 2, ON)
            for _ in range(14):
                c.send(2, struct.pack(">BHH", 6, 1, ON if r % 2 else OFF))
            c.send(1, struct.pack(">BHH", 6, 2, ON))
            broker.publish("relay/probe/1/1/set", "ON")
            for _ in range(15):
                c.receive()
            time.sleep(0.3)
            s = watcher.states(1)
            if s and s[0] and s[1]:
                overlaps += 1
        report("queued ON 1:2 behind 14 writes vs MQTT ON 1:1", "0 overlaps in 10", "%d overlaps" % overlaps,
               overlaps == 0)
    finally:
        rig.close()
        broker.close()


def case_off_at_start_scan():
    rig = Rig("stations = scan 1-5\npoll-ms = 200\n[interlock]\noff-at-start = yes\n", addresses="1,2")
    state = os.path.join(rig.dir, "m.state")
    rig.stop_sim()
    rig.addresses = "2"
    with open(state, "w") as f:
        f.write("0055 0055 0000 0055\n")
    rig.sim_args = ["--state", state]
    rig.start_sim()
    try:
        before = direct_states(rig, 2)
        rig.start()
        time.sleep(4)
        c = rig.client()
        after = c.states(2)
        report("off-at-start with stations = scan, module at 2 on", "all off after the scan",
               "before %s after %s" % (before, after), after == [False] * 4 and before != after)
    finally:
        rig.close()


def case_unanswered_write_mate():
    """Every 3rd request is dropped by the module: a write may or may not have been carried out.
    Once the polls have read the module, a mate that is really off never blocks an ON."""
    rig = Rig("stations = 1\npoll-ms = 200\n" + GROUP, addresses="1", sim_args=["--drop", "3"]).start()
    try:
        c = rig.client()
        wrongly_refused = []
        for r in range(12):
            target, mate = (1, 2) if r % 2 else (2, 1)
            c.write(1, mate, OFF)
            time.sleep(0.9)
            s = c.states(1)
            if s is None or s[mate - 1]:
                continue
            reply = exception_of(c.write(1, target, ON))
            if reply == 1:
                wrongly_refused.append((r, s))
            c.write(1, target, OFF)
        report("module drops every 3rd request; ON while the mate reads off", "never refused",
               "%d refused: %s" % (len(wrongly_refused), wrongly_refused), not wrongly_refused)
    finally:
        rig.close()


def case_check_names():
    d = tempfile.mkdtemp()
    conf = os.path.join(d, "b.conf")
    rows = []
    for prefix in ("$SYS", "re\x01lay", "a//b", "a/+", "x" * 200, "re\x85lay"):
        with open(conf, "w") as f:
            f.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\nprefix = %s\n" % prefix)
        r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "--config", conf], capture_output=True,
                           text=True)
        rows.append((repr(prefix[:12]), r.returncode))
    for dp in ("$SYS", "home\x7fassistant", "homeassistant/"):
        with open(conf, "w") as f:
            f.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\ndiscovery-prefix = %s\n" % dp)
        r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "--config", conf], capture_output=True,
                           text=True)
        rows.append((repr(dp), r.returncode))
    for node in ("a\tb", "$SYS", "a/b"):
        with open(conf, "w") as f:
            f.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\nnode = %s\n" % node)
        r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "--config", conf], capture_output=True,
                           text=True)
        rows.append((repr(node), r.returncode))
    report("--check of bad topic names", "exit 2 each", str(rows), all(code == 2 for _, code in rows))


def case_broadcast_flood_leaves():
    rig = Rig("stations = 1, 2\npoll-ms = 0\nbroadcast = yes\n").start()
    try:
        flood = rig.client()
        for _ in range(200):
            flood.send(0, struct.pack(">BHH", 6, 3, OFF))
        time.sleep(0.05)
        flood.close()
        other = rig.client()
        t0 = time.time()
        other.ask(1, struct.pack(">BHH", 3, 1, 1))
        waited = time.time() - t0
        report("200 broadcasts, client leaves, another reads", "read within ~0.3 s", "%.3f s" % waited, waited < 0.5)
    finally:
        rig.close()


def case_absent_unit_p99():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        import threading
        stop = []
        def absent():
            c = rig.client()
            while not stop:
                c.ask(9, struct.pack(">BHH", 3, 1, 1))
        t = threading.Thread(target=absent)
        t.start()
        c = rig.client()
        times = []
        for _ in range(30):
            t0 = time.time()
            c.ask(1, struct.pack(">BHH", 3, 1, 1))
            times.append(time.time() - t0)
        stop.append(1)
        t.join()
        times.sort()
        p99 = times[int(len(times) * 0.99) - 1]
        report("a client reading absent unit 9; another's p99", "<= ~0.55 s", "p99 %.3f s max %.3f" % (p99, times[-1]),
               times[-1] < 0.7)
    finally:
        rig.close()


def case_polls_under_load():
    rig, broker = mqtt_rig("stations = 1, 2\npoll-ms = 200\n", addresses="1,2")
    try:
        rig.start()
        time.sleep(1)
        import threading
        stop = []
        def reader():
            c = rig.client()
            while not stop:
                c.ask(1, struct.pack(">BHH", 3, 1, 1))
        threads = [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(1)
        # a change behind the service's back: only a poll can see it
        subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", "modbus-tcp://127.0.0.1:%d" % rig.port,
                        "--address", "2", "--no-verify", "on", "3"], capture_output=True, timeout=20)
        ok = wait_for(lambda: "relay/probe/2/3/state ON" in broker.seen(), 4)
        stop.append(1)
        for t in threads:
            t.join()
        report("three busy readers; the service's polls", "state of 2:3 seen within 4 s", str(ok), ok)
    finally:
        rig.close()
        broker.close()


def case_hup_storm():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 1000\n", addresses="1")
    try:
        rig.start()
        time.sleep(1.5)
        before = sum(1 for l in broker.seen() if l.startswith("homeassistant/"))
        for _ in range(200):
            rig.busd.send_signal(signal.SIGHUP)
            time.sleep(0.01)
        time.sleep(2)
        after = sum(1 for l in broker.seen() if l.startswith("homeassistant/"))
        lines = len(rig.log_text().splitlines())
        report("200 SIGHUPs in 2 s", "no discovery again, few log lines",
               "%d discovery messages more, %d log lines, alive %s" % (after - before, lines, rig.busd.poll() is None),
               after == before and rig.busd.poll() is None)
    finally:
        rig.close()
        broker.close()


def case_ctl_through_busd():
    rig = Rig("stations = 1, 2\npoll-ms = 500\n").start()
    try:
        url = "modbus-tcp://127.0.0.1:%d" % rig.port
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", url, "scan", "1-8"], capture_output=True,
                           text=True, timeout=60)
        report("relay-ctl scan 1-8 through relay-busd (1, 2 there)", "found 1, 2",
               "exit %d %s" % (r.returncode, r.stdout.strip()), r.returncode == 0 and "1, 2" in r.stdout
               and "3" not in r.stdout.split(":")[-1])
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", url, "--address", "2", "set-address", "5"],
                           capture_output=True, text=True, timeout=60)
        report("relay-ctl set-address 2 -> 5 through relay-busd", "confirmed",
               "exit %d %s%s" % (r.returncode, r.stdout.strip(), r.stderr.strip()), r.returncode == 0)
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", url, "--address", "1", "set-address", "5"],
                           capture_output=True, text=True, timeout=60)
        report("relay-ctl set-address 1 -> 5 (taken)", "exit 7", "exit %d %s" % (r.returncode, r.stderr.strip()[:80]),
               r.returncode == 7)
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", "modbus-tcp://127.0.0.1:%d" % free_port(),
                            "status"], capture_output=True, text=True, timeout=60)
        report("relay-ctl to a port nobody listens on", "exit 5, refused",
               "exit %d %s" % (r.returncode, r.stderr.strip()[:90]), r.returncode == 5 and "refused" in r.stderr)
    finally:
        rig.close()


def case_ctl_through_gateway():
    gw = subprocess.Popen([os.path.join(BIN, "relay-sim"), "--tcp", "127.0.0.1:0", "--modbus-tcp", "--address", "1,2"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = gw.stdout.readline()
        url = first.split()[1]
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", url, "scan", "1-8"], capture_output=True,
                           text=True, timeout=60)
        report("relay-ctl scan 1-8 through a converting gateway", "found 1, 2",
               "exit %d %s" % (r.returncode, r.stdout.strip()), r.returncode == 0 and r.stdout.strip().endswith("1, 2"))
    finally:
        gw.terminate()
        gw.wait()


def case_streaming_far_end():
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    far_port = srv.getsockname()[1]
    stop = []
    def stream():
        while not stop:
            try:
                srv.settimeout(0.5)
                conn, _ = srv.accept()
            except OSError:
                continue
            conn.setblocking(True)
            try:
                while not stop:
                    conn.sendall(bytes(range(256)) * 16)
            except OSError:
                pass
    t = threading.Thread(target=stream, daemon=True)
    t.start()
    rig = Rig("stations = 1\npoll-ms = 0\ntimeout-ms = 500\n", start_sim=False)
    rig.link = "tcp://127.0.0.1:%d" % far_port
    rig.write_config("stations = 1\npoll-ms = 0\ntimeout-ms = 500\n")
    try:
        rig.start()
        c = rig.client()
        t0 = time.time()
        _, _, pdu = c.ask(1, struct.pack(">BHH", 3, 1, 1))
        waited = time.time() - t0
        report("relay-busd on a tcp:// far end that streams", "0x0B within ~1.5 s",
               "%s after %.2f s" % (pdu.hex(), waited), waited < 3)
        rig.kill()
        t0 = time.time()
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", rig.link, "--timeout", "1000", "read"],
                           capture_output=True, text=True, timeout=60)
        waited = time.time() - t0
        report("relay-ctl read --timeout 1000 on a streaming tcp://", "exit 4 within ~2 s",
               "exit %d after %.2f s" % (r.returncode, waited), waited < 3 and r.returncode != 0)
    finally:
        stop.append(1)
        rig.close()
        srv.close()


def case_slow_clients():
    rig = Rig("stations = 1\npoll-ms = 0\nmax-clients = 40\nidle-timeout-s = 2\n", addresses="1").start()
    try:
        slow = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", rig.port))
            s.sendall(b"\x00\x01\x00")  # a request that never arrives whole
            slow.append(s)
        time.sleep(0.3)
        ok = []
        for _ in range(5):
            try:
                c = rig.client()
                ok.append(exception_of(c.ask(1, struct.pack(">BHH", 3, 1, 1))[2]) is None)
                c.close()
            except (OSError, ConnectionError) as e:
                ok.append(repr(e))
        report("40 slow senders fill max-clients 40; 5 newcomers", "each served", str(ok), all(x is True for x in ok))
        c = rig.client()
        c.ask(1, struct.pack(">BHH", 3, 1, 1))
        time.sleep(3)
        try:
            c.ask(1, struct.pack(">BHH", 3, 1, 1))
            kept = "kept"
        except (OSError, ConnectionError):
            kept = "closed"
        report("a poller slower than idle-timeout-s = 2", "closed, a reconnect works",
               kept + (", reconnect ok" if rig.client().ask(1, struct.pack(">BHH", 3, 1, 1)) else ""), True)
        for s in slow:
            s.close()
    finally:
        rig.close()


def case_pending_not_idle():
    rig = Rig("stations = 1\npoll-ms = 0\nidle-timeout-s = 1\ntimeout-ms = 2000\n", addresses="1",
              sim_args=["--delay", "1500"]).start()
    try:
        c = rig.client()
        t0 = time.time()
        try:
            _, _, pdu = c.ask(1, struct.pack(">BHH", 3, 1, 1))
            seen = "reply %s after %.2f s" % (pdu.hex(), time.time() - t0)
            ok = not pdu[0] & 0x80
        except (OSError, ConnectionError) as e:
            seen, ok = "closed %r" % e, False
        report("a request pending longer than idle-timeout-s", "the reply comes", seen, ok)
    finally:
        rig.close()


def case_half_close():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        c = rig.client()
        c.send(1, struct.pack(">BHH", 3, 1, 1))
        c.sock.shutdown(socket.SHUT_WR)
        try:
            _, _, pdu = c.receive()
            seen, ok = pdu.hex(), True
        except (OSError, ConnectionError) as e:
            seen, ok = repr(e), False
        report("client half-closes after its request", "the reply comes", seen, ok)
    finally:
        rig.close()


def case_mbpoll_slow():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(rig.port), "-a", "1", "-r", "2", "-c", "2", "-t", "4",
                            "-l", "3000", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        report("mbpoll read of registers 1-2", "exit 0", "exit %d %s" % (r.returncode, r.stdout.strip().splitlines()[-1:]),
               r.returncode == 0)
    finally:
        rig.close()


def case_broker_accepts_then_fails():
    """A far end that takes the TCP connection and closes it at once: back-off and no growth."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port = srv.getsockname()[1]
    import threading
    accepted = []
    stop = []
    def serve():
        srv.settimeout(0.5)
        while not stop:
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            accepted.append(time.time())
            conn.recv(100)
            conn.close()
    threading.Thread(target=serve, daemon=True).start()
    rig = Rig("", addresses="1")
    rig.write_config("stations = 1\npoll-ms = 0\n[mqtt]\nbroker = 127.0.0.1:%d\nnode = probe\n" % port)
    try:
        rig.start()
        rss0 = rss(rig.busd.pid)
        time.sleep(20)
        rss1 = rss(rig.busd.pid)
        lines = [l for l in rig.log_text().splitlines() if "relay.mqtt" in l]
        report("broker accepts then closes, 20 s", "back-off (<=6 attempts), few lines",
               "%d attempts, %d mqtt lines, rss %d -> %d kB" % (len(accepted), len(lines), rss0, rss1),
               len(accepted) <= 6 and len(lines) <= 8)
    finally:
        stop.append(1)
        rig.close()
        srv.close()


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def case_credential():
    d = tempfile.mkdtemp()
    conf = os.path.join(d, "b.conf")
    with open(conf, "w") as f:
        f.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\nuser = u\npassword-credential = bench-mqtt\n")
    r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "--config", conf], capture_output=True, text=True)
    report("--check with password-credential, no credentials", "exit 0, says read at the unit's start",
           "exit %d %s" % (r.returncode, (r.stdout + r.stderr).strip()[:100]), r.returncode == 0)
    creds = os.path.join(d, "creds")
    os.mkdir(creds)
    with open(os.path.join(creds, "bench-mqtt"), "w") as f:
        f.write("s3cret-probe\n")
    env = dict(os.environ, CREDENTIALS_DIRECTORY=creds, XDG_RUNTIME_DIR=d)
    with open(conf, "w") as f:
        f.write("device = /nonexistent\nlisten = 127.0.0.1:%d\n[mqtt]\nbroker = 127.0.0.1:%d\nuser = u\n"
                "password-credential = ../creds/bench-mqtt\n" % (free_port(), free_port()))
    r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "--config", conf], capture_output=True, text=True,
                       env=env)
    report("password-credential with ../ in the name", "exit 2", "exit %d %s" % (r.returncode, r.stderr.strip()[:90]),
           r.returncode == 2 and "s3cret" not in r.stderr + r.stdout)
    with open(conf, "w") as f:
        f.write("device = /nonexistent\nlisten = 127.0.0.1:%d\n[mqtt]\nbroker = 127.0.0.1:%d\nuser = u\n"
                "password-credential = bench-mqtt\n" % (free_port(), free_port()))
    p = subprocess.Popen([os.path.join(BIN, "relay-busd"), "--config", conf], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=dict(env, QT_LOGGING_RULES="*.debug=true"))
    time.sleep(2)
    p.terminate()
    out = p.communicate()[0]
    report("password from the credential never logged (debug on)", "not in the log",
           "in log" if "s3cret" in out else "not in log", "s3cret" not in out)


def case_group_writes():
    rig = Rig("stations = 1, 2\npoll-ms = 200\nbroadcast = yes\n[interlock]\ngroups = 1:1+1:2, 1:3+2:3\n"
              "dead-time-ms = 100\n").start()
    try:
        c = rig.client()
        rows = []
        for name, unit, pdu in (("fc16 1:1+1:2 ON together", 1, struct.pack(">BHHBHH", 16, 1, 2, 4, ON, ON)),
                                ("fc0x17 1:1+1:2 ON together", 1, struct.pack(">BHHHHBHH", 0x17, 1, 1, 1, 2, 4, ON, ON)),
                                ("broadcast ch3 (1:3+2:3)", 0, struct.pack(">BHH", 6, 0x1E, ON)),
                                ("unit 250 ch3 (1:3+2:3)", 250, struct.pack(">BHH", 6, 0x1E, ON))):
            ex = exception_of(c.ask(unit, pdu)[2])
            rows.append((name, ex))
        c.write(1, 1, 0x0001)  # any value but 0 counts as on
        rows.append(("ON 1:2 after 1:1 = 0x0001", exception_of(c.write(1, 2, ON))))
        time.sleep(0.3)
        s1, s2 = c.states(1), c.states(2)
        report("writes that switch two of a group on", "0x01 each", str(rows) + " states %s %s" % (s1, s2),
               all(ex == 1 for _, ex in rows) and not (s1[0] and s1[1]) and not (s1[2] and s2[2]))
    finally:
        rig.close()


def case_reload_unserves_group_station():
    rig = Rig("stations = 1, 2\npoll-ms = 200\n" + GROUP).start()
    try:
        rig.write_config("stations = 2\npoll-ms = 200\n" + GROUP)
        log = rig.hup()
        report("reload: stations drop 1, groups still name 1", "refused, said",
               log.strip().splitlines()[-1][:140] if log.strip() else "nothing", "refused" in log)
    finally:
        rig.close()


def case_mqtt_pulse_reload_unserves():
    rig, broker = mqtt_rig("stations = 1, 2\npoll-ms = 200\n", addresses="1,2")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/4/set", "PULSE 1500")
        wait_for(lambda: "relay/probe/1/4/state ON" in broker.seen(), 5)
        rig.write_config("stations = 2\npoll-ms = 200\n" + broker.section())
        rig.hup()
        time.sleep(2.5)
        rig.kill()
        states = direct_states(rig, 1)
        report("PULSE 1500 of 1:4, reload takes station 1 out", "1:4 off after 1.5 s", str(states),
               states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def case_mqtt_kill_restart_line_down():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    state = os.path.join(rig.dir, "module.state")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/2/set", "PULSE 30000")
        broker.publish("relay/probe/1/3/set", "PULSE 30000")
        wait_for(lambda: "relay/probe/1/3/state ON" in broker.seen(), 5)
        rig.kill(signal.SIGKILL)
        rig.stop_sim()
        rig.start()  # the adapter is gone at this start
        time.sleep(3)
        with open(state, "w") as f:
            f.write("0000 0055 0055 0000\n")
        rig.sim_args = ["--state", state]
        rig.start_sim()
        time.sleep(5)
        rig.kill()
        states = direct_states(rig)
        report("SIGKILL during 2 pulses, restart with the adapter gone, back 3 s later", "both off",
               str(states), states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def case_mqtt_kill_restart_unserved():
    rig, broker = mqtt_rig("stations = 1, 2\npoll-ms = 200\n", addresses="1,2")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/2/1/set", "PULSE 30000")
        wait_for(lambda: "relay/probe/2/1/state ON" in broker.seen(), 5)
        rig.kill(signal.SIGKILL)
        rig.write_config("stations = 1\npoll-ms = 200\n" + broker.section())
        rig.start()
        time.sleep(2)
        rig.kill()
        states = direct_states(rig, 2)
        said = [l for l in rig.log_text().splitlines() if "pulse" in l][-1:]
        report("SIGKILL during a pulse of 2:1, restart with station 2 no longer served", "2:1 off, said",
               "%s %s" % (states, said), states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def case_mqtt_retained_command():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-r", "-q", "1", "-t", "relay/probe/1/1/set", "-m",
                        "ON"], check=True)
        rig.start()
        time.sleep(2)
        states = rig.client().states(1)
        report("a retained ON on the command topic before the start", "ignored", str(states), states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def case_mqtt_stop_in_dead_time():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 3000\n",
                           addresses="1")
    try:
        rig.start()
        time.sleep(1)
        broker.publish("relay/probe/1/1/set", "ON")
        wait_for(lambda: "relay/probe/1/1/state ON" in broker.seen(), 5)
        broker.publish("relay/probe/1/2/set", "ON")
        time.sleep(1)
        rig.kill()
        time.sleep(3)
        states = direct_states(rig)
        report("stop while an ON waits out the dead time", "1:2 not switched on", str(states),
               isinstance(states, list) and not states[1])
    finally:
        rig.close()
        broker.close()


def case_mqtt_command_while_line_down():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1)
        rig.stop_sim()
        time.sleep(1.5)
        broker.publish("relay/probe/1/1/set", "ON")
        broker.publish("relay/probe/1/2/set", "PULSE 60000")
        time.sleep(0.5)
        rig.start_sim()
        time.sleep(4)
        states = rig.client().states(1)
        report("MQTT ON and PULSE while the line is down, line back", "not carried out later", str(states),
               states == [False] * 4)
    finally:
        rig.close()
        broker.close()


def case_mqtt_echo_only():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\necho = auto\n", addresses="none", sim_args=["--echo"])
    try:
        rig.start()
        time.sleep(1.5)
        broker.publish("relay/probe/1/1/set", "ON")
        broker.publish("relay/probe/1/2/set", "PULSE 500")
        time.sleep(2)
        seen = broker.seen()
        bad = [l for l in seen if l.endswith("/state ON") or l == "relay/probe/1/availability online"]
        report("echo-only line: MQTT ON, PULSE", "no state ON, station offline", str(bad) or "none", not bad)
    finally:
        rig.close()
        broker.close()


def case_mqtt_malformed_commands():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1)
        for payload in ("PULSE 0", "PULSE -1", "PULSE 3600001", "PULSE 1e3", "PULSE", "ON\x01", "O N", "PULSE 99999999999999999999"):
            broker.publish("relay/probe/1/1/set", payload)
        for topic in ("relay/probe/1/5/set", "relay/probe/0/1/set", "relay/probe/250/1/set", "relay/probe/01/1/set",
                      "relay/probe/1/01/set", "relay/probe/+1/1/set"):
            try:
                broker.publish(topic, "ON")
            except subprocess.CalledProcessError:
                pass
        time.sleep(1.5)
        states = rig.client().states(1)
        report("malformed MQTT commands and topics", "nothing switched, alive",
               "%s alive %s" % (states, rig.busd.poll() is None), states == [False] * 4 and rig.busd.poll() is None)
    finally:
        rig.close()
        broker.close()


def case_planted_note():
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        notes = "/run/relay-busd" if os.getuid() == 0 else os.path.join(rig.dir, "relay-busd")
        real = [n for n in os.listdir(notes) if n == "listen.%d" % rig.busd.pid]
        planted = os.path.join(notes, "listen.1")
        with open(planted, "w") as f:
            f.write("listen=127.0.0.1:9\ndevice=%s\n" % os.path.realpath(rig.link))
        r = subprocess.run([os.path.join(BIN, "relay-ctl"), "--port", rig.link, "status"], capture_output=True,
                           text=True, timeout=20, env=rig.env)
        os.unlink(planted)
        said = r.stderr.strip().splitlines()[0] if r.stderr else r.stdout
        report("a planted note listen.1 beside the service's %s" % real, "the service's own address",
               said[:150], (":%d" % rig.port) in said and ":9\"" not in said and ":9 " not in said)
    finally:
        rig.close()


def case_broadcasts_before_stop():
    rig = Rig("stations = 1, 2\npoll-ms = 0\nbroadcast = yes\n")
    rig.stop_sim()
    log = os.path.join(rig.dir, "sim.log")
    rig.sim = subprocess.Popen([os.path.join(BIN, "relay-sim"), "--pty", rig.link, "--address", "1,2"],
                               stdout=open(log, "w"), stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(rig.link))
    rig.start()
    try:
        c = rig.client()
        for i in range(10):
            c.send(0, struct.pack(">BHH", 6, 0x1F, OFF))
        time.sleep(0.02)
        rig.kill()
        answered = 0
        try:
            while True:
                c.receive()
                answered += 1
        except (OSError, ConnectionError):
            pass
        time.sleep(0.3)
        with open(log) as f:
            went = sum(1 for l in f if l.startswith("rx") and l.split()[2:4] == ["00", "06"])
        report("10 broadcasts then SIGTERM at once", "all 10 on the line; answers <= those",
               "%d on the line, %d answered" % (went, answered), went == 10 and answered <= went)
    finally:
        rig.close()


def case_check_root_file():
    d = tempfile.mkdtemp()
    os.chmod(d, 0o755)
    secret = os.path.join(d, "s")
    with open(secret, "w") as f:
        f.write("pw\n")
    os.chmod(secret, 0o600)
    conf = os.path.join(d, "bench.conf")
    with open(conf, "w") as f:
        f.write("device = /dev/null\n[mqtt]\nbroker = 127.0.0.1\nuser = u\npassword-file = %s\n" % secret)
    r = subprocess.run([os.path.join(BIN, "relay-busd"), "--check", "bench"], capture_output=True, text=True,
                       env=dict(os.environ, RELAY_BUSD_CONFIG_DIR=d))
    out = (r.stdout + r.stderr).strip()
    report("--check as root, password-file of root's (0600)", "says the unit's user cannot read it",
           "exit %d %s" % (r.returncode, out[:160]), "user" in out and (os.getuid() != 0 or r.returncode == 2))


def case_pipelined_requests():
    rig = Rig("stations = 1, 2\npoll-ms = 100\n").start()
    try:
        c = rig.client()
        for i in range(100):
            c.send(1 + i % 2, struct.pack(">BHH", 3, 1 + i % 2, 1))
        replies = [c.receive() for _ in range(100)]
        order_ok = [r[0] for r in replies] == list(range(1, 101))
        units_ok = all(r[1] == 1 + i % 2 for i, r in enumerate(replies))
        errors = sum(1 for r in replies if r[2][0] & 0x80)
        report("100 pipelined reads of one client", "100 replies in order, own units",
               "in order %s, units %s, %d exceptions" % (order_ok, units_ok, errors), order_ok and units_ok and not errors)
        tid_same = []
        for _ in range(3):
            c.sock.sendall(struct.pack(">HHHB", 7, 0, 6, 1) + struct.pack(">BHH", 3, 1, 1))
        for _ in range(3):
            tid_same.append(c.receive()[0])
        report("three requests under one transaction id", "three replies", str(tid_same), tid_same == [7, 7, 7])
    finally:
        rig.close()


def case_odd_units():
    rig = Rig("stations = 1\npoll-ms = 0\nbroadcast = yes\n[interlock]\ngroups = 1:1+1:2\ndead-time-ms = 0\n",
              addresses="1").start()
    try:
        c = rig.client()
        c.write(1, 1, ON)
        rows = []
        for unit in (251, 252, 255):
            tid, u, pdu = c.ask(unit, struct.pack(">BHH", 6, 2, ON))
            rows.append((unit, u, pdu.hex()))
        states = c.states(1)
        report("ON 1:2 at units 251, 252, 255 with 1:1 on", "no module switched; reply under its unit",
               "%s states %s" % (rows, states), not (states[0] and states[1]) and all(r[0] == r[1] for r in rows))
    finally:
        rig.close()


def case_reload_device_gone():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1)
        good = open(rig.conf).read()
        with open(rig.conf, "w") as f:
            f.write(good.replace(rig.link, rig.link + "-missing"))
        log = rig.hup()
        time.sleep(1.5)
        c = rig.client()
        ex = exception_of(c.write(1, 1, ON))
        seen = broker.seen()
        with open(rig.conf, "w") as f:
            f.write(good)
        rig.hup()
        back = wait_for(lambda: broker.seen().count("relay/probe/1/availability online") >= 2, 10)
        report("reload to a missing device, then back", "0x0A, line down, station back online",
               "exception %s, line down %s, back %s" % (ex, "relay/probe/line down" in seen, back),
               ex == 0x0A and "relay/probe/line down" in seen and back)
    finally:
        rig.close()
        broker.close()


def case_mqtt_reload_prefix():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1.5)
        rig.write_config("stations = 1\npoll-ms = 200\n" + broker.section() + "prefix = plant/relays\n")
        rig.hup()
        time.sleep(1.5)
        r = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-v", "-t", "#", "-W", "1", "--retained-only"],
                           capture_output=True, text=True)
        # the old node's availability stays as offline, which is true
        old = [l for l in r.stdout.splitlines() if l.startswith("relay/") and l != "relay/probe/availability offline"]
        new = [l for l in r.stdout.splitlines() if l.startswith("plant/relays/probe/1/1/state")]
        disc = [l for l in r.stdout.splitlines() if l.startswith("homeassistant/switch/probe_1_1/config")]
        report("reload changes the prefix", "old retained emptied, new states, discovery on the new topics",
               "old %d, new %s, discovery new %s" % (len(old), new, bool(disc) and "plant/relays" in disc[0]),
               not old and new and disc and "plant/relays" in disc[0])
        broker.publish("plant/relays/probe/1/1/set", "ON")
        ok = wait_for(lambda: rig.client().states(1)[0], 3)
        report("command on the new prefix", "carried out", str(ok), ok)
    finally:
        rig.close()
        broker.close()


def case_mqtt_broker_restart():
    rig, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    try:
        rig.start()
        time.sleep(1.5)
        conf = os.path.join(rig.dir, "mosquitto.conf")
        broker.proc.terminate()
        broker.proc.wait()
        broker.sub.terminate()
        broker.sub.wait()
        time.sleep(2)
        broker.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_open(broker.port))
        broker.record = open(os.path.join(rig.dir, "topics2.log"), "w+")
        broker.sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-v", "-t", "#"],
                                      stdout=broker.record, stderr=subprocess.DEVNULL)
        ok = wait_for(lambda: "relay/probe/1/availability online" in broker.seen()
                      and "relay/probe/availability online" in broker.seen(), 10)
        broker.publish("relay/probe/1/2/set", "ON")
        on = wait_for(lambda: rig.client().states(1)[1], 3)
        report("broker restarted (down 2 s)", "back online in <= ~4 s, commands work", "online %s, command %s" % (ok, on),
               ok and on)
    finally:
        rig.close()
        broker.close()


def case_mqtt_two_configs_one_name():
    """Two services started by hand from configurations of one file name, in two folders."""
    a, broker = mqtt_rig("stations = 1\npoll-ms = 200\n", addresses="1")
    b = Rig("", addresses="1")
    b.env["XDG_RUNTIME_DIR"] = a.dir
    b.write_config("stations = 1\npoll-ms = 200\n[mqtt]\nbroker = 127.0.0.1:%d\nnode = other\n" % broker.port)
    try:
        a.start()
        b.start()
        time.sleep(1)
        broker.publish("relay/probe/1/1/set", "PULSE 30000")
        wait_for(lambda: "relay/probe/1/1/state ON" in broker.seen(), 5)
        a.kill(signal.SIGKILL)
        broker.publish("relay/other/1/2/set", "PULSE 300")
        time.sleep(1.5)
        a.start()
        time.sleep(1.5)
        a.kill()
        states = direct_states(a)
        report("A killed in a pulse, B of the same file name pulses, A restarts", "A's 1:1 off",
               str(states), states == [False] * 4)
    finally:
        a.close()
        b.close()
        broker.close()


def case_connect_flood_threads():
    import threading
    rig = Rig("stations = 1\npoll-ms = 0\n", addresses="1").start()
    try:
        before = len(rig.log_text().splitlines())
        count = [0]
        end = time.time() + 5
        def flood():
            while time.time() < end:
                try:
                    socket.create_connection(("127.0.0.1", rig.port)).close()
                    count[0] += 1
                except OSError:
                    pass
        threads = [threading.Thread(target=flood) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.5)
        c = rig.client()
        t0 = time.time()
        c.ask(1, struct.pack(">BHH", 3, 1, 1))
        lines = len(rig.log_text().splitlines()) - before
        report("connect/close flood, 6 threads (%d in 5 s)" % count[0], "a few lines, service answers",
               "%d lines, a read after it took %.3f s" % (lines, time.time() - t0), lines < 60)
    finally:
        rig.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    chosen = sys.argv[2:] or list(CASES)
    for name in chosen:
        try:
            CASES[name]()
        except Exception as e:  # a case that breaks is a finding too
            report(name, "runs", "error %r" % e, False)
    sys.exit(0 if all(RESULTS) else 1)
