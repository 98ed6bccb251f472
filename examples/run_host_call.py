#!/usr/bin/python3
"""Loads the example application onto a KIV device and runs one of its host calls from Python.

Against the emulated device, from the top of the source tree after a build:

    build/default/cli/kiv emulate --device /tmp/kiv-example0 -- \\
        env PYTHONPATH=build/default/python /usr/bin/python3 examples/run_host_call.py \\
        --device /tmp/kiv-example0 build/default/examples

It prints the call's output, 16 bytes to a line, and whether it is the expected answer.
"""
import argparse
import logging
import pathlib

import numpy as np

import kiv


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("examples", type=pathlib.Path, help="the build's examples folder")
    parser.add_argument("--device", default="/dev/kiv0", help="device node (default /dev/kiv0)")
    parser.add_argument("--call", default="graph", choices=["graph", "stream"])
    parser.add_argument("-v", "--verbose", action="store_true", help="show the stack's events")
    args = parser.parse_args()
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s %(levelname)s %(message)s")

    app = kiv.Application.read(args.examples / "example.kivpkg")
    configuration = (args.examples / "example.kivcfg").read_bytes()
    bootloader = (args.examples / "example-bootloader.elf").read_bytes()
    data = np.fromfile(args.examples / f"example-{args.call}-input.bin", dtype=np.uint8)
    expected = np.fromfile(args.examples / f"example-{args.call}-expected.bin", dtype=np.uint8)

    with kiv.Runtime.open(args.device, configuration) as runtime:
        runtime.load(app, bootloader, app.host_exchange.startup_mark)
        with runtime.host_session(app) as session:
            session.start()
            output = session.invoke(args.call, data)

    print(f"{args.call}: {output.size} bytes")
    for offset in range(0, output.size, 16):
        print(f"{offset:04x}  {output[offset:offset + 16].tobytes().hex(' ')}")
    matches = np.array_equal(output, expected)
    print("matches the expected answer" if matches else "differs from the expected answer")
    return 0 if matches else 1


if __name__ == "__main__":
    raise SystemExit(main())
