#!/usr/bin/python3
"""An independent Modbus TCP peer: pymodbus 3.0's synchronous client, with none of this project's code.

    /usr/bin/python3 pymodbus_client.py --port PORT --unit 2 --reads 50 [--write 2]

With --set-address NEW, first changes the unit's bus address to NEW (function 6 on register
0x0B00) and goes on at unit NEW. Reads holding registers 1 and 2 of the unit as often as asked,
then, with --write, switches that channel on with function 6 and reads it back. Prints "ok READS" and exits 0 when every
reply was sound; otherwise prints what went wrong and exits 1. With --expect-exception CODE
at least one read must end in that exception, and each other one must be sound.
"""

import argparse
import sys

from pymodbus.client import ModbusTcpClient


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--reads", type=int, default=10)
    parser.add_argument("--write", type=int, default=0, help="channel register to switch on at the end")
    parser.add_argument("--expect-exception", type=int, default=0)
    parser.add_argument("--set-address", type=int, default=0, help="the unit's new bus address, 1 to 249")
    args = parser.parse_args()

    client = ModbusTcpClient("127.0.0.1", port=args.port, timeout=10, retries=0)
    if not client.connect():
        print("error cannot connect")
        return 1
    if args.set_address:
        reply = client.write_register(0x0B00, args.set_address, slave=args.unit)
        if reply.isError():
            print("error set-address: %s" % reply)
            return 1
        args.unit = args.set_address
    exceptions = 0
    for attempt in range(args.reads):
        reply = client.read_holding_registers(1, 2, slave=args.unit)
        if args.expect_exception and reply.isError() and getattr(reply, "exception_code", None) == args.expect_exception:
            exceptions += 1
            continue
        if reply.isError() or len(reply.registers) != 2:
            print("error read %d: %s" % (attempt, reply))
            return 1
    if args.expect_exception and exceptions == 0:
        print("error no read ended in exception %d" % args.expect_exception)
        return 1
    if args.write:
        reply = client.write_register(args.write, 0x55, slave=args.unit)
        if reply.isError():
            print("error write: %s" % reply)
            return 1
        back = client.read_holding_registers(args.write, 1, slave=args.unit)
        if back.isError() or back.registers != [0x55]:
            print("error read-back: %s" % back)
            return 1
    client.close()
    print("ok %d" % args.reads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
