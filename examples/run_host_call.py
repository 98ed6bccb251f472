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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("examples", type=pathlib.Path, help="the build's examples folder")
    parser.add_argument("--device", default="/dev/kiv0", help="device node (default /dev/kiv0)")
    parser.add_argument("--call", default="graph", choices=["graph", "stream"])
    parser.add_argument("-v", "--verbose", action="store_true", help="show the stack's events")
    args = parser.parse_args()
    if args.verbose:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s %(levelname)s %(message)s")

    examples: pathlib.Path = args.examples
    call: str = args.call
    app = kiv.Application.read(examples / "example.kivpkg")
    data = np.fromfile(examples / f"example-{call}-input.bin", dtype=np.uint8)
    expected = np.fromfile(examples / f"example-{call}-expected.bin", dtype=np.uint8)

    # Files by path (their bytes do as well); the load hands over the package's start-up mark,
    # and the with block starts the session.
    with kiv.Runtime.open(args.device, examples / "example.kivcfg") as runtime:
        runtime.load(app, examples / "example-bootloader.elf")
        with runtime.host_session(app) as session:
            output = session.invoke(call, data)

    print(f"{call}: {output.size} bytes")
    for offset in range(0, output.size, 16):
        print(f"{offset:04x}  {output[offset:offset + 16].tobytes().hex(' ')}")
    matches = bool(np.array_equal(output, expected))
    print("matches the expected answer" if matches else "differs from the expected answer")
    return 0 if matches else 1


if __name__ == "__main__":
    raise SystemExit(main())
