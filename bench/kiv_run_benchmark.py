#!/usr/bin/python3
"""Whole-program figures of `kiv run` on the emulated device, in one run:

- a small call: `kiv run --repeat N` of the example application's "graph" call (3 phases,
  256 bytes in and out); its median per-call time against the per-phase floor of the host
  exchange benchmark (one bare 100 us poll sleep of the calling thread, measured now), per
  phase;
- a 2048-tile application: the example application widened to 2048 tiles of 620 KiB each,
  run once with JSON logs; where the time goes (package read, device bring-up, load, session
  start, call), taken from the events' timestamps, against the program's whole run.

    bench/kiv_run_benchmark.py build/default
"""
import argparse
import copy
import datetime
import json
import pathlib
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
TILES = 2048
IMAGE_BASE = 0x4C010  # where every tile image begins
PROGRAM_END = 0x50000  # tile 0's segment lies above the emulated tile program
IMAGE_END = 0xE7000  # near the most frames the secondary bootloader accepts


def poll_sleep_floor_ns(build):
    """One bare 100 us poll sleep of the calling thread, as the host exchange benchmark
    measures it."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([str(build / "bench" / "kiv_host_exchange_benchmark"),
                        "--benchmark_filter=^poll_sleep", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", "--benchmark_repetitions=5"],
                       check=True, capture_output=True)
        results = json.loads(pathlib.Path(out.name).read_text())["benchmarks"]
    # An iteration is many sleeps, counted as items; the median of the repetitions.
    median = next(r for r in results if r.get("aggregate_name") == "median")
    return 1e9 / median["items_per_second"]


def kiv_run(build, folder, package, call, extra):
    """`kiv run` of `call` under `kiv emulate`; its standard output and error."""
    kiv = str(build / "cli" / "kiv")
    examples = build / "examples"
    device = str(folder / "kiv-bench0")
    command = [kiv, "emulate", "--device", device, "--", kiv, "run", "--device", device,
               "--config", str(examples / "example.kivcfg"), "--package", str(package),
               "--bootloader", str(examples / "example-bootloader.elf"), "--call", call,
               "--input", str(examples / f"example-{call}-input.bin"),
               "--output", str(folder / "output.bin"), *extra]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"kiv run failed ({done.returncode}):\n{done.stderr}")
    return done.stdout, done.stderr


def small_call(build, folder, calls):
    floor = poll_sleep_floor_ns(build)
    out, _ = kiv_run(build, folder, build / "examples" / "example.kivpkg", "graph",
                     ["--repeat", str(calls), "--json"])
    figures = json.loads(out)
    phases = 3
    median = figures["latency_ns"]["median"]
    print(f"graph ({phases} phases, {figures['input_bytes']} bytes in, "
          f"{figures['output_bytes']} out), kiv run --repeat {calls}:")
    print(f"  median call {median / 1e3:.1f} us, min {figures['latency_ns']['min'] / 1e3:.1f} "
          f"us, p99 {figures['latency_ns']['p99'] / 1e3:.1f} us")
    print(f"  per phase {median / phases / 1e3:.1f} us against a 100 us poll sleep of "
          f"{floor / 1e3:.1f} us: ratio {median / phases / floor:.2f}")


def wide_tile(folder, template, tile):
    """Tile `tile` with one segment filling its image up to IMAGE_END, its data from a file
    shared by the tiles whose segment starts at the same address."""
    start = PROGRAM_END if tile == 0 else IMAGE_BASE
    data_file = folder / f"segment-{start:x}.bin"
    if not data_file.exists():
        data_file.write_bytes((bytes(range(256)) * ((IMAGE_END - start) // 256 + 1))[
            :IMAGE_END - start])
    segment = {"address": start, "memory_size": IMAGE_END - start,
               "data_file": data_file.name, "flags": 0}
    return dict(template, physical_tile=tile, entry_point=IMAGE_BASE, segments=[segment])


def wide_description(folder):
    """The example description with 2048 tiles, each image as large as the secondary
    bootloader accepts."""
    description = json.loads((SOURCE / "examples" / "example-package.json").read_text())
    template = copy.deepcopy(description["tiles"][1])
    description["tiles"] = [wide_tile(folder, template, tile) for tile in range(TILES)]
    description["compiler_version"] = "kiv_run_benchmark 2048 tiles"
    return description


def timestamp(event):
    return datetime.datetime.fromisoformat(event["timestamp"].replace("Z", "+00:00"))


def wide_run(build, folder):
    kiv = str(build / "cli" / "kiv")
    (folder / "wide.json").write_text(json.dumps(wide_description(folder)))
    package = folder / "wide.kivpkg"
    subprocess.run([kiv, "package", "build", str(folder / "wide.json"), "-o", str(package)],
                   check=True)
    # A first run warms the page cache, as a user's second run would find it.
    kiv_run(build, folder, package, "graph", [])
    begin = time.perf_counter()
    _, err = kiv_run(build, folder, package, "graph", ["-vv", "--log-format", "json"])
    whole = time.perf_counter() - begin
    events = [json.loads(line) for line in err.splitlines() if line.startswith("{")]

    def at(message):
        return timestamp(next(e for e in events if e["message"] == message))

    steps = [
        ("package read", "reading application package", "application package read"),
        ("device open and init", "opening KIV device", "KIV device initialized"),
        ("load", "loading application",
         "application loaded and initial synchronization completed"),
        ("session start", "starting host exchange session", "host exchange session started"),
        ("call", "invoking host exchange call", "host exchange call completed"),
    ]
    print(f"2048 tiles of {(IMAGE_END - IMAGE_BASE) // 1024} KiB ("
          f"{package.stat().st_size / 1e6:.0f} MB package), one graph call, kiv emulate + kiv run {whole * 1e3:.0f} ms in all:")
    for name, first, last in steps:
        print(f"  {name}: {(at(last) - at(first)).total_seconds() * 1e3:.1f} ms")
    read = (at(steps[0][2]) - at(steps[0][1])).total_seconds()
    floor = read_floor_seconds(package)
    print(f"  package read against reading the file into fresh memory ({floor * 1e3:.1f} ms): "
          f"ratio {read / floor:.2f}")


def read_floor_seconds(package):
    """Reading the whole package file from the page cache into freshly allocated memory, as
    the reader copies every segment's bytes out of its mapping into the model."""
    best = float("inf")
    for _ in range(3):
        begin = time.perf_counter()
        with open(package, "rb", buffering=0) as file:
            memory = bytearray(package.stat().st_size)
            file.readinto(memory)
        best = min(best, time.perf_counter() - begin)
        del memory
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path, help="the build folder (build/default)")
    parser.add_argument("--calls", type=int, default=1000, help="calls of the small call")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        small_call(args.build, folder, args.calls)
        wide_run(args.build, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
