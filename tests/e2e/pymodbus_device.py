#!/usr/bin/python3
"""An independent Modbus RTU slave, pymodbus 3.0's own, serving holding registers.

End-to-end tests run it with /usr/bin/python3 (Debian's python3-pymodbus and
python3-serial-asyncio) on one end of a pseudo-terminal pair:

    /usr/bin/python3 pymodbus_device.py /dev/pts/7 --register 1=85

It prints "ready DEVICE" once it serves, and stops on SIGTERM or SIGINT.
Holding registers 0 to 255 (zero-based addresses) start at 0 unless --register says otherwise;
function 6 writes them and function 3 reads them back.
"""

import argparse
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer

REGISTER_COUNT = 256


def register_setting(text):
    address, _, value = text.partition("=")
    try:
        address, value = int(address, 0), int(value, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ADDRESS=VALUE") from None
    if not 0 <= address < REGISTER_COUNT or not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"{text!r}: address 0 to 255, value 0 to 65535")
    return address, value


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("device", help="serial device to serve, e.g. one end of a socat pty pair")
    parser.add_argument("--slave", type=int, default=1, help="slave id (default 1)")
    parser.add_argument("--baud", type=int, default=9600, help="baud rate (default 9600)")
    parser.add_argument("--register", type=register_setting, action="append", default=[],
                        metavar="ADDRESS=VALUE", help="initial value of a holding register; repeatable")
    parser.add_argument("--turnaround-ms", type=float, default=0, metavar="MS",
                        help="hold each reply this long, as a real line does: a pty hands the request over "
                             "at once, so a reply could otherwise come back before the request would have "
                             "left the wire (default 0)")
    parser.add_argument("--verbose", action="store_true", help="log every frame on stderr")
    return parser.parse_args()


def server_context(slave, settings):
    values = [0] * REGISTER_COUNT
    for address, value in settings:
        values[address] = value
    # zero_mode: request address N is register N, not N + 1.
    slave_context = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)
    return ModbusServerContext(slaves={slave: slave_context}, single=False)


def hold_replies(transport, loop, seconds):
    write = transport.write
    transport.write = lambda data: loop.call_later(seconds, write, data)


async def serve(arguments):
    server = ModbusSerialServer(
        server_context(arguments.slave, arguments.register),
        framer=ModbusRtuFramer,
        port=arguments.device,
        baudrate=arguments.baud,
        bytesize=8,
        parity="N",
        stopbits=1,
        ignore_missing_slaves=True,
    )
    await server.start()
    if server.transport is None:
        print(f"pymodbus_device: cannot serve {arguments.device}", file=sys.stderr)
        return 1
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    if arguments.turnaround_ms > 0:
        hold_replies(server.transport, loop, arguments.turnaround_ms / 1000)
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signal_number, stop.set)
    print(f"ready {arguments.device}", flush=True)
    await stop.wait()
    if not arguments.verbose:
        # pymodbus reports its own cancelled handler as an error when it shuts down.
        logging.disable(logging.ERROR)
    await server.shutdown()
    return 0


def main():
    arguments = parse_arguments()
    logging.basicConfig(level=logging.DEBUG if arguments.verbose else logging.WARNING, stream=sys.stderr)
    return asyncio.run(serve(arguments))


if __name__ == "__main__":
    sys.exit(main())
