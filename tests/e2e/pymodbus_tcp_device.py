#!/usr/bin/python3
"""An independent converting gateway: pymodbus 3.0's Modbus TCP server as the device.

    /usr/bin/python3 pymodbus_tcp_device.py --register 1=85

It listens on 127.0.0.1 only, on a port the system picks, prints "ready PORT" once it serves,
and stops on SIGTERM or SIGINT. The registers are those of pymodbus_device.py.
"""

import argparse
import asyncio
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pymodbus.server.async_io import ModbusTcpServer  # noqa: E402

from pymodbus_device import register_setting, server_context  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slave", type=int, default=1, help="unit identifier (default 1)")
    parser.add_argument("--register", type=register_setting, action="append", default=[],
                        metavar="ADDRESS=VALUE", help="initial value of a holding register; repeatable")
    return parser.parse_args()


async def serve(arguments):
    server = ModbusTcpServer(server_context(arguments.slave, arguments.register),
                             address=("127.0.0.1", 0), ignore_missing_slaves=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signal_number, stop.set)
    print(f"ready {port}", flush=True)
    await stop.wait()
    logging.disable(logging.ERROR)
    await server.shutdown()
    task.cancel()
    return 0


def main():
    arguments = parse_arguments()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    return asyncio.run(serve(arguments))


if __name__ == "__main__":
    sys.exit(main())
