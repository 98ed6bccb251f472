"""kiv.dask: a LocalCluster of two worker processes under `kiv emulate --devices 2`, each worker
owning one of the devices, in a program of its own (run_script). The devices' audits, which
kiv emulate checks when the program ends, say whether every worker released its device."""
import os
import subprocess
import sys

from conftest import assert_ended_cleanly, clean_environment

# Answers 16 different inputs on the first device alone, then starts the cluster, registers
# the plugin (the package by path, bootloader and configuration as bytes) and maps the inputs,
# the `retries` given in the arguments; reports what the cluster answered and what is left of
# it. Every wait has a bound.
CLUSTER = r"""
import psutil
import numpy as np
from distributed import Client, LocalCluster, get_task_stream
import kiv.dask

retries, = arguments
nodes = kiv.list_devices()
base = np.frombuffer(graph_input, np.uint8)
inputs = [np.roll(base, k) for k in range(16)]
with kiv.Runtime.open(nodes[0], configuration) as runtime:
    session = started_session(runtime)
    expected = [session.invoke("graph", data) for data in inputs]
assert len({answer.tobytes() for answer in expected}) == 16

with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                  dashboard_address=None, resources={"KIV": 1}) as cluster, \
        Client(cluster, timeout=30) as client:
    try:
        client.submit(kiv.dask.invoke, "graph", inputs[0], pure=False).result(timeout=30)
    except kiv.dask.WorkerDeviceError as error:
        print("before the plugin:", error)
    client.register_worker_plugin(
        kiv.dask.WorkerDevice(package, bootloader, configuration, devices={0: 0, 1: 1}))
    with get_task_stream(client) as stream:
        answers = kiv.dask.map(client, "graph", inputs, retries=int(retries), timeout=90)
    print("answers equal:", all(np.array_equal(a, e) for a, e in zip(answers, expected)))
    print("workers that answered:", len({task["worker"] for task in stream.data}))
    second = next(address for address, worker in client.scheduler_info()["workers"].items()
                  if worker["name"] == 1)
    # A task sent to the second worker whatever its resource: it says why it cannot run.
    later = client.submit(kiv.dask.invoke, "graph", inputs[0], workers=[second], pure=False)
    try:
        later.result(timeout=30)
        print("second worker: answers")
    except kiv.dask.WorkerDeviceError as error:
        print("second worker:", error)
    failed = [message for level, message in client.get_worker_logs(workers=[second])[second]
              if "Compute Failed" in message and nodes[1] in message]
    print("failed on the second device:", len(failed))
    # The second worker given a device it does not have: it says so to a task that reaches it.
    client.register_worker_plugin(
        kiv.dask.WorkerDevice(package, bootloader, configuration, devices={0: 0, 1: 5}))
    try:
        client.submit(kiv.dask.invoke, "graph", inputs[0], workers=[second],
                      pure=False).result(timeout=30)
    except kiv.dask.WorkerDeviceError as error:
        print("second worker given device 5:", error)
    client.close(timeout=30)
    cluster.close(timeout=30)
print("devices:", ", ".join(nodes))
children = psutil.Process().children(recursive=True)
print("processes left:", [" ".join(child.cmdline()[-2:]) for child in children
                          if "resource_tracker" not in " ".join(child.cmdline())])
"""


def run_cluster(run_script, retries, emulate=()):
    result = run_script(CLUSTER, str(retries), emulate=["--devices", "2", *emulate], timeout=150)
    assert_ended_cleanly(result)
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines())
    return lines, result


def test_two_workers_each_with_its_device_answer_in_input_order(run_script):
    lines, result = run_cluster(run_script, retries=0)
    assert lines["answers equal"] == "True", result.stdout + result.stderr
    assert lines["workers that answered"] == "2"
    assert lines["second worker"] == "answers"
    assert lines["failed on the second device"] == "0"
    assert lines["processes left"] == "[]"
    assert lines["second worker given device 5"].endswith(
        "no KIV device: device index 5, but 2 are visible (KIV_VISIBLE_DEVICES unset)")
    assert lines["before the plugin"].endswith(
        "has no KIV device: register kiv.dask.WorkerDevice with the client "
        "(client.register_worker_plugin) before submitting host calls")
    # One audit for each device, every one clean.
    assert result.stderr.count(": clean") >= 2


def test_a_failed_device_fails_its_tasks_naming_it_and_retries_run_on_the_other(run_script):
    lines, result = run_cluster(run_script, retries=1,
                                emulate=["--stall-at-phase", "0:0@device1"])
    output = result.stdout + result.stderr
    assert lines["answers equal"] == "True", output
    second_device = lines["devices"].split(", ")[1]
    assert lines["second worker"].startswith("worker 1 (tcp://127.0.0.1:"), output
    assert lines["second worker"].endswith(
        f"KIV device {second_device}: failed: Timeout: device timeout: host call graph phase "
        "0/3: device timeout: HSP register 0x3030: expected 0, observed 1"), output
    assert int(lines["failed on the second device"]) >= 1
    assert lines["processes left"] == "[]"


def test_imports_without_distributed_and_says_what_is_missing_when_used():
    script = (
        "import sys; sys.modules['distributed'] = None\n"
        "import kiv.dask\n"
        "try:\n"
        "    kiv.dask.WorkerDevice('app.kivpkg', b'', b'')\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    environment = clean_environment()
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    result = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "kiv.dask needs Dask's distributed scheduler: install python3-distributed (Debian) or "
        "`pip install distributed`\n")
