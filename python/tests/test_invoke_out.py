"""session.invoke(name, data, out=buffer) writes the answer into the caller's buffer."""
import json
import pathlib
import subprocess

import numpy as np
import pytest

import kiv


@pytest.mark.parametrize("call", ["graph", "stream"])
def test_the_answer_is_written_into_out_and_out_is_returned(session, examples, call):
    data = (examples / f"example-{call}-input.bin").read_bytes()
    expected = (examples / f"example-{call}-expected.bin").read_bytes()
    out = np.full(len(expected), 0xEE, dtype=np.uint8)
    assert session.invoke(call, data, out=out) is out
    assert out.tobytes() == expected


def test_calls_into_the_same_out_each_write_the_whole_answer(session, examples):
    data = (examples / "example-graph-input.bin").read_bytes()
    out = np.zeros(256, dtype=np.uint8)
    session.invoke("graph", data, out=out)
    first = out.copy()
    out[:] = 0xEE
    session.invoke("graph", data, out=out)
    assert (out == first).all()


@pytest.mark.parametrize(
    "make",
    [
        lambda size: bytearray(size),
        lambda size: memoryview(bytearray(size)),
        lambda size: np.zeros(size // 4, dtype=np.uint32),
        lambda size: np.zeros((16, size // 16), dtype=np.uint8),
    ],
)
def test_any_writable_c_contiguous_buffer_is_an_out(session, examples, make):
    data = (examples / "example-graph-input.bin").read_bytes()
    expected = (examples / "example-graph-expected.bin").read_bytes()
    out = make(len(expected))
    session.invoke("graph", data, out=out)
    assert bytes(memoryview(out).cast("B")) == expected


@pytest.mark.parametrize("size", [0, 255, 257])
def test_an_out_of_the_wrong_length_is_a_value_error_and_stays_untouched(session, size):
    out = np.full(size, 0xEE, dtype=np.uint8)
    with pytest.raises(ValueError) as raised:
        session.invoke("graph", bytes(256), out=out)
    assert isinstance(raised.value, kiv.WrongLength)
    assert str(raised.value) == f"graph gives 256 bytes of output; out has {size}"
    assert raised.value.message == "invalid device data: graph gives 256 bytes of output"
    assert (out == 0xEE).all()


def test_read_only_or_strided_outs_are_refused(session):
    with pytest.raises(BufferError):
        session.invoke("graph", bytes(256), out=bytes(256))
    with pytest.raises(BufferError):
        session.invoke("graph", bytes(256), out=memoryview(bytearray(512))[::2])
    with pytest.raises(TypeError):
        session.invoke("graph", bytes(256), out=[0] * 256)


def test_a_wrong_input_length_is_refused_before_out_is_checked(session):
    with pytest.raises(kiv.WrongLength, match="^graph takes 256 bytes of input; data has 3$"):
        session.invoke("graph", bytes(3), out=bytearray(3))


@pytest.fixture(scope="module")
def gapped_package(kiv_program, tmp_path_factory):
    """The example application with bytes 128 to 191 of graph's output image in no slice."""
    description = json.loads(
        (pathlib.Path(__file__).parents[2] / "examples" / "example-package.json").read_text())
    graph = next(c for c in description["host_exchange"]["calls"] if c["name"] == "graph")
    graph["outputs"][1]["file_offset"] = 192
    folder = tmp_path_factory.mktemp("gapped")
    (folder / "gapped.json").write_text(json.dumps(description))
    subprocess.run([kiv_program, "package", "build", folder / "gapped.json", "-o",
                    folder / "gapped.kivpkg"], check=True, capture_output=True)
    return folder / "gapped.kivpkg"


def test_an_out_that_holds_the_input_gets_the_answer_of_separate_buffers(
    device_path, configuration, bootloader, examples, gapped_package
):
    app = kiv.Application.read(gapped_package)
    data = (examples / "example-graph-input.bin").read_bytes()
    with kiv.Runtime.open(device_path, configuration) as runtime:
        runtime.load(app, bootloader, app.host_exchange.startup_mark)
        with runtime.host_session(app) as session:
            expected = session.invoke("graph", data).tobytes()
            assert len(expected) == 320 and expected[128:192] == bytes(64)
            # The output's gap lies inside the input: it is zeroed only once the input is read.
            shared = bytearray(data) + bytearray(64)
            assert session.invoke("graph", memoryview(shared)[:256], out=shared) is shared
            assert bytes(shared) == expected

            # A call that streams writes output while input is still to be read: refused.
            streamed = bytearray((examples / "example-stream-input.bin").read_bytes())
            with pytest.raises(kiv.Invalid) as raised:
                session.invoke("stream", streamed, out=streamed)
            assert str(raised.value) == (
                "stream streams its output while it reads its input: out must not share memory "
                "with data")
            assert bytes(streamed) == (examples / "example-stream-input.bin").read_bytes()
