"""File arguments take a path or the file's bytes alike, load hands over the package's start-up
mark by default, and a session opened in a with block is started."""
import errno
import os
import pathlib

import numpy as np
import pytest

import kiv
from conftest import assert_ended_cleanly, window_descriptors


def as_str(path):
    return str(path)


def as_path(path):
    return pathlib.Path(path)


def as_bytes(path):
    return pathlib.Path(path).read_bytes()


def as_array(path):
    return np.fromfile(path, dtype=np.uint8)


class Named(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("form", [as_str, as_path, Named, as_bytes, as_array])
def test_configuration_and_bootloader_take_each_form(device_path, examples, app, form):
    configuration = form(examples / "example.kivcfg")
    bootloader = form(examples / "example-bootloader.elf")
    with kiv.Runtime.open(device_path, configuration) as runtime:
        runtime.load(app, bootloader)  # the package's start-up mark
        with runtime.host_session(app) as session:
            answer = session.invoke("graph", (examples / "example-graph-input.bin").read_bytes())
    assert answer.tobytes() == (examples / "example-graph-expected.bin").read_bytes()


@pytest.mark.parametrize(
    "make, built_in, number",
    [
        (lambda tmp: tmp / "missing", FileNotFoundError, errno.ENOENT),
        (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
        (lambda tmp: "/dev/zero", kiv.Io, errno.EFBIG),
    ],
)
def test_an_unreadable_configuration_file_names_itself(device_path, tmp_path, make, built_in,
                                                       number):
    before = window_descriptors()
    path = make(tmp_path)
    with pytest.raises(built_in) as raised:
        kiv.Runtime.open(device_path, path)
    assert isinstance(raised.value, kiv.Io)
    assert raised.value.message.startswith("read configuration image: ")
    assert (raised.value.errno, raised.value.filename) == (number, str(path))
    assert window_descriptors() == before


def test_an_unreadable_bootloader_file_names_itself(device_path, configuration, app, tmp_path):
    missing = tmp_path / "missing.elf"
    with kiv.Runtime.open(device_path, configuration) as runtime:
        with pytest.raises(FileNotFoundError) as raised:
            runtime.load(app, missing)
        assert raised.value.message == "read bootloader file: No such file or directory"
        assert raised.value.filename == str(missing)


def test_other_objects_are_refused_naming_the_argument(device_path, configuration, app):
    with pytest.raises(TypeError, match="configuration must be a path or bytes-like data, not int"):
        kiv.Runtime.open(device_path, 42)
    with kiv.Runtime.open(device_path, configuration) as runtime:
        with pytest.raises(TypeError, match="bootloader must be a path or bytes-like data, not"):
            runtime.load(app, None)


def test_an_explicit_final_mark_is_handed_over(device_path, configuration, app, bootloader):
    with kiv.Runtime.open(device_path, configuration) as runtime:
        with pytest.raises(kiv.Invalid, match="HSP mark out of range"):
            runtime.load(app, bootloader, 0x10000)
        runtime.load(app, bootloader, final_mark=app.host_exchange.startup_mark)


def test_a_with_block_starts_the_session_and_start_again_does_nothing(runtime, app, examples):
    data = (examples / "example-graph-input.bin").read_bytes()
    with runtime.host_session(app) as session:
        session.start()
        first = session.invoke("graph", data)
        session.start()
        assert session.invoke("graph", data).tobytes() == first.tobytes()


def test_a_session_whose_start_fails_in_its_with_block_is_closed(run_script):
    # The second buffer attachment is the session's first page, after the load's transport.
    result = run_script("""
with kiv.Runtime.open(device, configuration) as runtime:
    runtime.load(app, bootloader)
    session = runtime.host_session(app)
    try:
        with session:
            print("inside the block")
    except kiv.Io as error:
        print("raised", error.errno == 12, session.closed)
""", emulate=("--fail-request", "0xC008ED0B:ENOMEM@2"))
    assert_ended_cleanly(result)
    assert result.stdout == "raised True True\n"
