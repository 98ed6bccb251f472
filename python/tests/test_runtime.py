"""kiv.Runtime and kiv.HostSession against the emulated device: loads, both example calls
from NumPy arrays and other buffers, errors, closing, the GIL."""
import subprocess
import threading
import time

import numpy as np
import pytest

import kiv
from conftest import window_descriptors


def example_io(examples, call):
    data = (examples / f"example-{call}-input.bin").read_bytes()
    expected = (examples / f"example-{call}-expected.bin").read_bytes()
    return np.frombuffer(data, dtype=np.uint8).copy(), expected


@pytest.mark.parametrize("call", ["graph", "stream"])
def test_both_calls_answer_from_numpy_arrays(session, examples, call):
    data, expected = example_io(examples, call)
    output = session.invoke(call, data)
    assert isinstance(output, np.ndarray)
    assert output.dtype == np.uint8
    assert output.shape == (len(expected),)
    assert output.tobytes() == expected


@pytest.mark.parametrize("call", ["graph", "stream"])
def test_answers_are_those_of_kiv_run(session, examples, kiv_program, device_path, tmp_path, call):
    data, _ = example_io(examples, call)
    answer = tmp_path / "answer.bin"
    subprocess.run(
        [kiv_program, "run", "--device", device_path, "--config", examples / "example.kivcfg",
         "--package", examples / "example.kivpkg", "--bootloader",
         examples / "example-bootloader.elf", "--call", call, "--input",
         examples / f"example-{call}-input.bin", "--output", answer],
        check=True, capture_output=True)
    assert session.invoke(call, data).tobytes() == answer.read_bytes()


def test_any_c_contiguous_buffer_is_an_input(session, examples):
    data, expected = example_io(examples, "graph")
    raw = data.tobytes()
    inputs = [
        raw,
        bytearray(raw),
        memoryview(raw),
        data.view(np.uint32),  # the same 256 bytes as 64 words
        data.reshape(16, 16),
    ]
    for value in inputs:
        assert session.invoke("graph", value).tobytes() == expected


def test_a_strided_input_is_refused(session):
    spread = np.zeros(512, dtype=np.uint8)[::2]
    with pytest.raises(ValueError, match="not C-contiguous"):
        session.invoke("graph", spread)
    with pytest.raises(BufferError):
        session.invoke("graph", memoryview(bytes(512))[::2])
    with pytest.raises(TypeError):
        session.invoke("graph", "256 characters")


def test_the_output_array_owns_the_library_bytes(runtime, app, examples):
    data, expected = example_io(examples, "graph")
    with runtime.host_session(app) as session:
        session.start()
        output = session.invoke("graph", data)
    # No NumPy-owned copy: the array's memory belongs to the capsule holding the library's
    # vector, and it outlives the session.
    assert not output.flags.owndata
    assert type(output.base).__name__ == "PyCapsule"
    assert output.flags.writeable
    assert output.tobytes() == expected


def test_call_errors_raise_invalid(session):
    with pytest.raises(kiv.Invalid) as raised:
        session.invoke("graph", bytes(255))
    assert raised.value.message == "invalid device data: graph expects 256 bytes"
    with pytest.raises(kiv.Invalid) as raised:
        session.invoke("no such call", b"")
    assert repr(raised.value) == 'Invalid("unknown host call no such call")'


def test_invoke_before_start_is_refused(runtime, app):
    session = runtime.host_session(app)
    with pytest.raises(kiv.Invalid, match="^host session not started: call start"):
        session.invoke("graph", bytes(256))
    session.close()


def test_open_errors_carry_display_text_and_debug_form(configuration):
    with pytest.raises(kiv.Io) as raised:
        kiv.Runtime.open("/nonexistent/kiv0", configuration)
    assert raised.value.message == "open KIV device: No such file or directory"
    assert repr(raised.value) == (
        'Driver(Io { operation: "open KIV device", source: Os { code: 2, message: '
        '"No such file or directory" } })'
    )


def test_a_bad_configuration_image_raises_invalid_and_closes_the_device(device_path):
    before = window_descriptors()
    with pytest.raises(kiv.Invalid):
        kiv.Runtime.open(device_path, b"not a configuration image")
    assert window_descriptors() == before


def test_a_bad_bootloader_raises_elf(device_path, configuration, app):
    with kiv.Runtime.open(device_path, configuration) as runtime:
        with pytest.raises(kiv.Elf) as raised:
            runtime.load(app, b"\x7fELF but not really", 1)
        assert repr(raised.value).startswith("Driver(Elf(")


def test_a_with_block_that_raises_releases_the_device(device_path, configuration, app, bootloader):
    before = window_descriptors()
    with pytest.raises(RuntimeError, match="inside the block"):
        with kiv.Runtime.open(device_path, configuration) as runtime:
            runtime.load(app, bootloader, app.host_exchange.startup_mark)
            with runtime.host_session(app) as session:
                session.start()
                assert window_descriptors() == before + 1
                raise RuntimeError("inside the block")
    assert runtime.closed and session.closed
    assert window_descriptors() == before


def test_closing_the_runtime_closes_its_open_sessions(device_path, configuration, app, bootloader):
    runtime = kiv.Runtime.open(device_path, configuration)
    runtime.load(app, bootloader, app.host_exchange.startup_mark)
    session = runtime.host_session(app)
    session.start()
    runtime.close()
    assert session.closed
    with pytest.raises(ValueError, match="host session is closed"):
        session.invoke("graph", bytes(256))
    with pytest.raises(ValueError, match="runtime is closed"):
        runtime.load(app, bootloader, 1)
    runtime.close()  # closing again does nothing


def test_a_session_its_with_block_closed_refuses_start_as_it_refuses_invoke(runtime, app):
    with runtime.host_session(app) as session:
        pass
    for use in (session.start, lambda: session.invoke("graph", bytes(256))):
        with pytest.raises(ValueError, match="^the host session is closed$"):
            use()


def test_other_python_threads_run_while_a_load_waits(device_path, configuration, app, bootloader):
    ticks = []
    loading = threading.Event()
    done = threading.Event()

    def tick():
        loading.wait()
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    with kiv.Runtime.open(device_path, configuration) as runtime:
        loading.set()
        started = time.monotonic()
        runtime.load(app, bootloader, app.host_exchange.startup_mark)
        finished = time.monotonic()
    done.set()
    ticker.join()
    # The ticker kept running while the load was in progress, not only before and after it.
    assert any(started < tick < finished for tick in ticks)


@pytest.mark.parametrize("wait", ["poll", "spin", "yield"])
def test_every_wait_policy_answers_the_call(device_path, configuration, app, bootloader, examples,
                                            wait):
    with kiv.Runtime.open(device_path, configuration, wait=wait) as opened:
        opened.load(app, bootloader, app.host_exchange.startup_mark)
        with opened.host_session(app) as session:
            session.start()
            data, expected = example_io(examples, "graph")
            assert session.invoke("graph", data).tobytes() == expected


def test_an_unknown_wait_policy_is_a_value_error_naming_the_policies(device_path, configuration):
    with pytest.raises(ValueError, match="^wait must be 'poll', 'spin' or 'yield', not 'busy'$"):
        kiv.Runtime.open(device_path, configuration, wait="busy")
