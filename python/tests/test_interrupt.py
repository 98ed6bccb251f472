"""Ctrl-C and deadlines during long device waits, each in a program of its own under an
emulated device that never answers (kiv emulate's stall options). The audit kiv emulate runs
when the program ends fails the run when anything was left attached, mapped or open."""
import os
import subprocess
import sys

import pytest

from conftest import clean_environment

# Starts the load or a call, then, a second later, when the device sits on the wait it never
# answers, sends itself SIGINT (what Ctrl-C does); reports how long the interrupted wait went on
# after the signal and whether the device was let go.
SCRIPT = r"""
import os, signal, sys, threading, time
import kiv

device, package, configuration, bootloader, step, interrupt = sys.argv[1:]
app = kiv.Application.read(package)
configuration = open(configuration, "rb").read()
bootloader = open(bootloader, "rb").read()
mark = app.host_exchange.startup_mark
signalled = []

def press_ctrl_c():
    signalled.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

try:
    with kiv.Runtime.open(device, configuration) as runtime:
        if step == "call":
            runtime.load(app, bootloader, mark)
            session = runtime.host_session(app)  # no with: closing the runtime closes it
            session.start()
        if interrupt == "yes":
            threading.Timer(1.0, press_ctrl_c).start()
        if step == "load":
            runtime.load(app, bootloader, mark)
        else:
            session.invoke("graph", bytes(256))
except KeyboardInterrupt:
    print(f"KeyboardInterrupt {time.monotonic() - signalled[0]:.1f} s after the signal")
except kiv.Error as error:
    print(f"{type(error).__name__}: {error!r}")
print("runtime closed:", runtime.closed)
"""


def run_stalled(kiv_program, device_path, examples, step, interrupt, stall):
    environment = clean_environment()
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    device = f"{device_path}-stall"
    command = [kiv_program, "emulate", "--device", device, *stall, "--", sys.executable, "-c",
               SCRIPT, device, str(examples / "example.kivpkg"), str(examples / "example.kivcfg"),
               str(examples / "example-bootloader.elf"), step, interrupt]
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "step, stall",
    [
        ("load", ["--stall-at-final-mark"]),
        ("call", ["--stall-at-phase", "0:0"]),
    ],
)
def test_ctrl_c_ends_a_stalled_wait_at_once_and_releases_the_device(
    kiv_program, device_path, examples, step, stall
):
    result = run_stalled(kiv_program, device_path, examples, step, "yes", stall)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("KeyboardInterrupt ")
    # The device would have been awaited for 10 s.
    assert float(lines[0].split()[1]) < 5
    assert lines[1] == "runtime closed: True"
    assert "audit of process" in result.stderr and ": clean" in result.stderr


def test_a_device_that_never_answers_raises_timeout(kiv_program, device_path, examples):
    result = run_stalled(kiv_program, device_path, examples, "call", "no",
                         ["--stall-at-phase", "0:0"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        'Timeout: Timeout("host call graph phase 0/3: device timeout: HSP register 0x3030: '
        'expected 0, observed 1")',
        "runtime closed: True",
    ]
