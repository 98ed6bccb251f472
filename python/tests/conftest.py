"""Fixtures of the kiv module's tests, which run under `kiv emulate` (see python/CMakeLists.txt).

The environment names what the build made: KIV_DEVICE (the emulated node), KIV_EXAMPLES (the
example package, configuration image, bootloader, inputs and expected outputs) and KIV_PROGRAM
(the kiv program). Tests of what ends or crashes a program run scripts in programs of their own
(run_script).
"""
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import kiv


def _required(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"{name} must be set: run the tests through ctest or scripts/test", 2)
    return value


@pytest.fixture(scope="session")
def device_path():
    return _required("KIV_DEVICE")


@pytest.fixture(scope="session")
def examples():
    return pathlib.Path(_required("KIV_EXAMPLES"))


@pytest.fixture(scope="session")
def kiv_program():
    return _required("KIV_PROGRAM")


@pytest.fixture(scope="session")
def package_path(examples):
    return examples / "example.kivpkg"


@pytest.fixture(scope="session")
def app(package_path):
    return kiv.Application.read(package_path)


@pytest.fixture(scope="session")
def configuration(examples):
    return (examples / "example.kivcfg").read_bytes()


@pytest.fixture(scope="session")
def bootloader(examples):
    return (examples / "example-bootloader.elf").read_bytes()


@pytest.fixture
def runtime(device_path, configuration, app, bootloader):
    """A runtime with the example application loaded."""
    with kiv.Runtime.open(device_path, configuration) as opened:
        opened.load(app, bootloader, app.host_exchange.startup_mark)
        yield opened


@pytest.fixture
def session(runtime, app):
    """A started host session of the example application."""
    with runtime.host_session(app) as started:
        started.start()
        yield started


@pytest.fixture(scope="session")
def large_package(kiv_program, tmp_path_factory):
    """The example application on 2048 tiles: 32 load batches."""
    description = json.loads(
        (pathlib.Path(__file__).parents[2] / "examples" / "example-package.json").read_text())
    filler = description["tiles"][-1]
    description["tiles"] += [
        {**filler, "physical_tile": tile} for tile in range(len(description["tiles"]), 2048)
    ]
    folder = tmp_path_factory.mktemp("large")
    (folder / "large.json").write_text(json.dumps(description))
    subprocess.run([kiv_program, "package", "build", folder / "large.json", "-o",
                    folder / "large.kivpkg"], check=True, capture_output=True)
    return folder / "large.kivpkg"


def window_descriptors():
    """How many descriptors of this process refer to an emulated device's register window."""
    count = 0
    for entry in os.scandir("/proc/self/fd"):
        try:
            if "kiv-window" in os.readlink(entry.path):
                count += 1
        except OSError:
            pass  # the descriptor scandir itself used is gone already
    return count


def clean_environment():
    """This process's environment without the emulated device's settings, for programs that
    run under an emulated device of their own."""
    return {
        name: value
        for name, value in os.environ.items()
        if name != "LD_PRELOAD" and not name.startswith("KIV_EMULATE_")
    }


# The start of every script run_script runs. Its arguments are the device, the package and the
# examples folder, then the script's own (`arguments`).
SCRIPT_START = r"""
import logging, os, pathlib, signal, sys, threading, time
import kiv

device, package, examples, *arguments = sys.argv[1:]
examples = pathlib.Path(examples)
app = kiv.Application.read(package)
configuration = (examples / "example.kivcfg").read_bytes()
bootloader = (examples / "example-bootloader.elf").read_bytes()
mark = app.host_exchange.startup_mark
graph_input = (examples / "example-graph-input.bin").read_bytes()
graph_answer = (examples / "example-graph-expected.bin").read_bytes()


# Runs action(record) in the log handler, for each kiv.driver event `message`.
def on_event(message, action):
    class Handler(logging.Handler):
        def emit(self, record):
            if record.event == message:
                action(record)

    logger = logging.getLogger("kiv.driver")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Handler())


# A threading.Event set at the first kiv.driver event `message`.
def seen(message):
    event = threading.Event()
    on_event(message, lambda record: event.set())
    return event


# Loads the application onto `runtime` and starts a host session of it.
def started_session(runtime):
    runtime.load(app, bootloader, mark)
    session = runtime.host_session(app)
    session.start()
    return session
"""


@pytest.fixture
def run_script(kiv_program, device_path, examples):
    """run(script, *arguments, emulate=(), package=None, timeout=120) runs SCRIPT_START + `script`
    in a Python program of its own, under an emulated device of its own with the kiv emulate
    options `emulate`, and returns the finished process. The audit kiv emulate runs when the
    program ends fails the run when anything was left attached, mapped or open. A program still
    running after `timeout` seconds fails the test, and it and its children are killed."""

    def run(script, *arguments, emulate=(), package=None, timeout=120):
        environment = clean_environment()
        environment["PYTHONPATH"] = os.pathsep.join(sys.path)
        device = f"{device_path}-own"
        command = [kiv_program, "emulate", "--device", device, *emulate, "--", sys.executable,
                   "-c", SCRIPT_START + script, device, str(package or examples / "example.kivpkg"),
                   str(examples), *arguments]
        # A group of its own, so that a frozen Python program under kiv emulate is killed too.
        with subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as process:
            try:
                stdout, stderr = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                stdout, stderr = process.communicate()
                pytest.fail(f"the program still ran after {timeout} s\n{stdout}{stderr}")
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)

    return run


def assert_ended_cleanly(result):
    """The program of `result` (run_script) ended with status 0 and left the device clean."""
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "audit of process" in result.stderr and ": clean" in result.stderr, output
    assert "terminate called" not in result.stderr, output
