#!/usr/bin/python3
"""Throughput of the example's graph call through a Dask cluster (kiv.dask): a LocalCluster of
2 worker processes, each owning one emulated device, mapping the call over many inputs on both
workers against on one of them, in the same run. Says where the time goes: the device time of a
call (session.invoke in this process, before the cluster starts), the compute time the workers
report for each task (invoke with the task's own overhead) and the scheduler's part, the round
trip of a task that does nothing with the same resource annotation.

    build/default/cli/kiv emulate --devices 2 -- \\
        env PYTHONPATH=build/default/python /usr/bin/python3 bench/dask_throughput.py \\
        build/default/examples

`--answer-delay-us N` given to kiv emulate makes each phase of a call take N us on the device,
standing in for a call with real work to do.
"""
import argparse
import pathlib
import statistics
import sys
import time

import numpy as np
from distributed import Client, LocalCluster, get_task_stream

import kiv
import kiv.dask


def nothing(data):
    return data


def device_seconds(examples, inputs):
    """The median time of session.invoke on the first device, in this process."""
    app = kiv.Application.read(examples / "example.kivpkg")
    with kiv.Runtime.open(kiv.list_devices()[0], examples / "example.kivcfg") as runtime:
        runtime.load(app, examples / "example-bootloader.elf")
        with runtime.host_session(app) as session:
            times = []
            for data in inputs:
                begin = time.perf_counter()
                session.invoke("graph", data)
                times.append(time.perf_counter() - begin)
    return statistics.median(times)


def mapped(client, inputs, timeout, **options):
    """Seconds of kiv.dask.map over `inputs`, and the workers' median compute time per task."""
    with get_task_stream(client) as stream:
        begin = time.perf_counter()
        kiv.dask.map(client, "graph", inputs, timeout=timeout, **options)
        seconds = time.perf_counter() - begin
    computes = [part["stop"] - part["start"] for task in stream.data
                for part in task["startstops"] if part["action"] == "compute"]
    return seconds, statistics.median(computes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("examples", type=pathlib.Path, help="the built examples folder")
    parser.add_argument("--calls", type=int, default=400, help="calls a round")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each side")
    parser.add_argument("--timeout", type=float, default=300, help="bound of each round, s")
    args = parser.parse_args()
    if len(kiv.list_devices()) < 2:
        sys.exit("needs 2 visible KIV devices: run it under kiv emulate --devices 2")
    base = np.frombuffer((args.examples / "example-graph-input.bin").read_bytes(), np.uint8)
    inputs = [np.roll(base, k) for k in range(args.calls)]
    device = device_seconds(args.examples, inputs)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, resources={"KIV": 1}) as cluster, \
            Client(cluster, timeout=30) as client:
        client.register_worker_plugin(kiv.dask.WorkerDevice(
            args.examples / "example.kivpkg", args.examples / "example-bootloader.elf",
            args.examples / "example.kivcfg", devices={0: 0, 1: 1}))
        first = next(address for address, worker in client.scheduler_info()["workers"].items()
                     if worker["name"] == 0)
        # The sides take turns, so that both see the same machine; each keeps its best round.
        one, two, empty = [], [], []
        for _ in range(args.rounds):
            one.append(mapped(client, inputs, args.timeout, workers=[first]))
            two.append(mapped(client, inputs, args.timeout))
            begin = time.perf_counter()
            futures = client.map(nothing, inputs, resources={"KIV": 1}, pure=False)
            client.gather(futures)
            empty.append(time.perf_counter() - begin)
        client.close(timeout=30)
        cluster.close(timeout=30)

    per_call = {name: min(seconds for seconds, _ in rounds) / args.calls
                for name, rounds in (("one", one), ("two", two))}
    compute = statistics.median(compute for _, compute in one + two)
    scheduled = min(empty) / args.calls
    print(f"graph ({base.size} bytes in), {args.calls} calls a round, best of {args.rounds}")
    print(f"1 worker:  {1 / per_call['one']:.0f} calls/s ({per_call['one'] * 1e6:.0f} us a call)")
    print(f"2 workers: {1 / per_call['two']:.0f} calls/s ({per_call['two'] * 1e6:.0f} us a call); "
          f"2 workers / 1 worker: {per_call['one'] / per_call['two']:.2f}")
    print(f"where a call's time goes: device (session.invoke here) {device * 1e6:.0f} us, "
          f"compute on the worker (invoke in a task) {compute * 1e6:.0f} us, a task that does "
          f"nothing through the scheduler {scheduled * 1e6:.0f} us a task (both workers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
