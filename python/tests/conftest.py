"""Fixtures of the kiv module's tests, which run under `kiv emulate` (see python/CMakeLists.txt).

The environment names what the build made: KIV_DEVICE (the emulated node), KIV_EXAMPLES (the
example package, configuration image, bootloader, inputs and expected outputs) and KIV_PROGRAM
(the kiv program).
"""
import os
import pathlib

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
