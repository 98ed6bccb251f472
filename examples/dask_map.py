#!/usr/bin/python3
# mypy: allow-untyped-calls
# (Debian's distributed carries no annotations; kiv and kiv.dask are checked in full.)
"""Maps the example's graph call over many inputs on a Dask cluster whose workers each own one
KIV device (kiv.dask), and checks the answers against a device's own.

With `--scheduler ADDRESS` it uses the cluster of that scheduler, whose workers were started
with `dask worker ADDRESS --nthreads 1 --resources KIV=1`, each with KIV_VISIBLE_DEVICES naming
its device; the examples folder must be at the same path on every host. Without, it starts a
cluster of its own on this host, a worker process for each visible device. Against emulated
devices, from the top of the source tree after a build:

    build/default/cli/kiv emulate --devices 2 -- \\
        env PYTHONPATH=build/default/python /usr/bin/python3 examples/dask_map.py \\
        build/default/examples
"""
import argparse
import pathlib

import numpy as np
from distributed import Client, LocalCluster

import kiv
import kiv.dask


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("examples", type=pathlib.Path, help="the examples folder")
    parser.add_argument("--scheduler", help="address of a running scheduler (tcp://HOST:8786)")
    parser.add_argument("--calls", type=int, default=64, help="inputs to map (default 64)")
    args = parser.parse_args()

    examples: pathlib.Path = args.examples
    base = np.fromfile(examples / "example-graph-input.bin", dtype=np.uint8)
    expected = np.fromfile(examples / "example-graph-expected.bin", dtype=np.uint8)
    # Input k is the example input rotated by k bytes; input 0 has the known answer.
    inputs = [np.roll(base, k) for k in range(args.calls)]
    # Paths: each worker reads the files on its own host.
    plugin = kiv.dask.WorkerDevice(examples / "example.kivpkg",
                                   examples / "example-bootloader.elf",
                                   examples / "example.kivcfg")

    if args.scheduler:
        client = Client(args.scheduler, timeout=30)
        cluster = None
    else:
        devices = len(kiv.list_devices())
        cluster = LocalCluster(n_workers=devices, threads_per_worker=1, host="127.0.0.1",
                               dashboard_address=None, resources={"KIV": 1})
        client = Client(cluster, timeout=30)
        # Worker k takes the k-th visible device.
        plugin.devices = {k: k for k in range(devices)}
    try:
        client.register_worker_plugin(plugin)
        answers = kiv.dask.map(client, "graph", inputs, retries=2, timeout=600)
    finally:
        client.close(timeout=30)
        if cluster is not None:
            cluster.close(timeout=30)

    matches = bool(np.array_equal(answers[0], expected))
    print(f"graph: {len(answers)} answers of {answers[0].size} bytes")
    print("the first matches the expected answer" if matches
          else "the first differs from the expected answer")
    return 0 if matches else 1


if __name__ == "__main__":
    raise SystemExit(main())
