"""load(..., progress=callback) reports the tiles the device has taken after each batch; an
exception the callback raises stops the load, and Ctrl-C still interrupts it."""
import pytest

import kiv
from conftest import assert_ended_cleanly, window_descriptors


def test_progress_reports_every_batch_up_to_all_tiles(device_path, configuration, bootloader,
                                                      large_package):
    app = kiv.Application.read(large_package)
    reports = []
    with kiv.Runtime.open(device_path, configuration) as runtime:
        runtime.load(app, bootloader, progress=lambda done, total: reports.append((done, total)))
    assert reports == [(64 * batch, 2048) for batch in range(1, 33)]


def test_an_exception_in_the_callback_stops_the_load_and_is_raised(device_path, configuration,
                                                                   bootloader, large_package):
    app = kiv.Application.read(large_package)
    reports = []

    def stop_at_the_third_batch(done, total):
        reports.append(done)
        if done == 192:
            raise LookupError("enough tiles")

    before = window_descriptors()
    with kiv.Runtime.open(device_path, configuration) as runtime:
        with pytest.raises(LookupError, match="enough tiles"):
            runtime.load(app, bootloader, progress=stop_at_the_third_batch)
        assert reports == [64, 128, 192]
        runtime.load(app, bootloader)  # the device is usable again
    assert window_descriptors() == before


def test_a_progress_that_is_not_callable_is_refused(runtime, app, bootloader):
    with pytest.raises(TypeError, match="progress must be callable"):
        runtime.load(app, bootloader, progress=42)


def test_a_callback_that_reenters_the_runtime_is_refused_in_those_words(runtime, app,
                                                                       bootloader):
    uses = {
        "host_session": lambda: runtime.host_session(app),
        "load": lambda: runtime.load(app, bootloader),
    }
    for name, use in uses.items():
        with pytest.raises(RuntimeError) as raised:
            runtime.load(app, bootloader, progress=lambda done, total: use())
        assert str(raised.value) == (
            "a load's progress callback cannot re-enter its runtime: it runs inside the load"
        ), name
    runtime.load(app, bootloader)  # the device is usable again


# Presses Ctrl-C from the progress callback at the third batch, and lets the load go on once
# the main thread has seen the signal.
INTERRUPTED = r"""
noticed = threading.Event()
reports = []

def interrupt(number, frame):
    noticed.set()
    raise KeyboardInterrupt

def progress(done, total):
    reports.append(done)
    if done == 192:
        os.kill(os.getpid(), signal.SIGINT)
        noticed.wait(60)

signal.signal(signal.SIGINT, interrupt)
with kiv.Runtime.open(device, configuration) as runtime:
    try:
        runtime.load(app, bootloader, progress=progress)
    except KeyboardInterrupt:
        print("KeyboardInterrupt after", reports)
print("runtime closed:", runtime.closed)
"""


def test_ctrl_c_during_a_load_with_progress_stops_it_after_the_batch_in_hand(run_script,
                                                                             large_package):
    result = run_script(INTERRUPTED, package=large_package)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == [
        "KeyboardInterrupt after [64, 128, 192]", "runtime closed: True"]
