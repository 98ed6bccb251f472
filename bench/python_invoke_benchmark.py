#!/usr/bin/python3
"""Per-call cost of the kiv Python module: session.invoke of a host call with 1 MiB of input
and 1 MiB of output against the same call from C++ (`kiv run --repeat`), in the same run, on
the emulated device. Prints the fastest and the median call of each side (best of the
rounds), the binding's overhead per call and the ratio Python / C++ (the goal is at most
1.05).

    build/default/cli/kiv emulate --device /tmp/kiv-bench0 -- \\
        env PYTHONPATH=build/default/python /usr/bin/python3 bench/python_invoke_benchmark.py \\
        --device /tmp/kiv-bench0 build/default

The package is the example package with a third call, "megabyte", added to its host exchange
and its emulated program; it is built with `kiv package build` into a temporary folder.
"""
import argparse
import copy
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import kiv

MEBIBYTE = 1 << 20
SOURCE = pathlib.Path(__file__).resolve().parents[1]


def megabyte_description():
    """The example package description with two more pages of 1 MiB and the call "megabyte"
    reading the first and writing the second."""
    description = json.loads((SOURCE / "examples" / "example-package.json").read_text())
    exchange = description["host_exchange"]
    source = max(page["index"] for page in exchange["pages"]) + 1
    target = source + 1
    exchange["pages"] += [{"index": source, "size": MEBIBYTE}, {"index": target, "size": MEBIBYTE}]
    exchange["attach_order"] += [source, target]
    call = copy.deepcopy(exchange["calls"][0])
    call.update(
        name="megabyte",
        command=max(c["command"] for c in exchange["calls"]) + 1,
        phases=1,
        inputs=[{"page": source, "page_offset": 0, "file_offset": 0, "size": MEBIBYTE}],
        outputs=[{"page": target, "page_offset": 0, "file_offset": 0, "size": MEBIBYTE}],
        input_batch_ends=[],
        output_batch_ends=[],
    )
    exchange["calls"].append(call)
    description["emulated_program"]["calls"].append(
        {"name": "megabyte", "operation": "xor_position", "key": 7}
    )
    return description


def python_latencies(args, package, data, calls):
    """The fastest and the median call, in nanoseconds."""
    app = kiv.Application.read(package)
    with kiv.Runtime.open(args.device, args.configuration.read_bytes()) as runtime:
        runtime.load(app, args.bootloader.read_bytes(), app.host_exchange.startup_mark)
        with runtime.host_session(app) as session:
            session.start()
            latencies = []
            for _ in range(calls):
                begin = time.perf_counter_ns()
                session.invoke("megabyte", data)
                latencies.append(time.perf_counter_ns() - begin)
    return min(latencies), statistics.median_low(latencies)


def cpp_latencies(args, package, input_path, calls):
    """The fastest and the median call, in nanoseconds, as kiv run measures them."""
    command = [args.kiv, "run", "--device", args.device, "--config", str(args.configuration),
               "--package", str(package), "--bootloader", str(args.bootloader),
               "--call", "megabyte", "--input", str(input_path), "--repeat", str(calls), "--json"]
    figures = json.loads(subprocess.run(command, check=True, capture_output=True).stdout)
    return figures["latency_ns"]["min"], figures["latency_ns"]["median"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path, help="the build folder (build/default)")
    parser.add_argument("--device", default="/dev/kiv0")
    parser.add_argument("--calls", type=int, default=100, help="calls a round")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each side")
    args = parser.parse_args()
    args.kiv = str(args.build / "cli" / "kiv")
    args.configuration = args.build / "examples" / "example.kivcfg"
    args.bootloader = args.build / "examples" / "example-bootloader.elf"

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        (folder / "megabyte.json").write_text(json.dumps(megabyte_description()))
        package = folder / "megabyte.kivpkg"
        subprocess.run([args.kiv, "package", "build", str(folder / "megabyte.json"), "-o",
                        str(package)], check=True)
        data = np.random.default_rng(1).integers(0, 256, MEBIBYTE, dtype=np.uint8)
        input_path = folder / "input.bin"
        data.tofile(input_path)

        # The two sides take turns, so that both see the same machine; each keeps its best.
        python, cpp = [], []
        for _ in range(args.rounds):
            python.append(python_latencies(args, package, data, args.calls))
            cpp.append(cpp_latencies(args, package, input_path, args.calls))

    print(f"megabyte (1 MiB in, 1 MiB out), {args.calls} calls a round, best of {args.rounds}")
    for index, figure in enumerate(["fastest call", "median call"]):
        best_python = min(latencies[index] for latencies in python)
        best_cpp = min(latencies[index] for latencies in cpp)
        print(f"{figure}: C++ (kiv run --repeat) {best_cpp / 1e3:.1f} us, Python "
              f"(session.invoke) {best_python / 1e3:.1f} us; binding overhead "
              f"{(best_python - best_cpp) / 1e3:.1f} us per call, ratio "
              f"{best_python / best_cpp:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
