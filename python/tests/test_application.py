"""kiv.Application: reading packages from paths and files, the table views, tile images."""
import io
import json
import pathlib
import subprocess

import numpy as np
import pytest

import kiv


def test_reads_from_a_str_a_path_bytes_and_a_binary_file(package_path):
    from_str = kiv.Application.read(str(package_path))
    from_path = kiv.Application.read(pathlib.Path(package_path))
    with open(package_path, "rb") as file:
        from_file = kiv.Application.read(file)
    from_memory = kiv.Application.read(io.BytesIO(package_path.read_bytes()))
    from_bytes = kiv.Application.read(package_path.read_bytes())
    from_array = kiv.Application.read(bytearray(package_path.read_bytes()))
    for application in (from_str, from_path, from_file, from_memory, from_bytes, from_array):
        assert len(application.tiles) == 64
        assert application.tile_image(7) == from_str.tile_image(7)


def test_reading_a_seekable_file_leaves_it_at_the_end_of_the_package(package_path):
    stream = io.BytesIO(package_path.read_bytes() + b"after the package")
    kiv.Application.read(stream)
    assert stream.read() == b"after the package"


def test_tables_of_the_example_package(app):
    assert app.compiler_version == "example 1.0"
    assert [tile.physical_tile for tile in app.tiles] == list(range(64))
    segment = app.tiles[0].segments[0]
    assert segment.address == 0x4C010
    assert isinstance(segment.data, bytes)
    assert [(b.name, b.dtype_name, b.shape) for b in app.inputs] == [("input", "u8", (256,))]
    assert [(b.name, b.shape) for b in app.outputs] == [("output", (256,))]
    exchange = app.host_exchange
    assert (exchange.startup_mark, exchange.command_page, exchange.command_offset) == (1, 0, 12)
    assert [(page.index, page.size) for page in exchange.pages] == [(0, 4096), (1, 8192), (2, 4096)]
    assert exchange.attach_order == (2, 0, 1)
    calls = {call.name: call for call in exchange.calls}
    assert (calls["graph"].input_size, calls["graph"].output_size) == (256, 256)
    assert (calls["stream"].input_size, calls["stream"].output_size) == (128, 128)
    assert (calls["graph"].phases, calls["stream"].phases) == (3, 10)
    assert len(calls["graph"].inputs) == 2
    assert sum(piece.size for piece in calls["graph"].inputs) == 256
    assert repr(calls["graph"]) == "HostCall(name='graph', input_size=256, output_size=256)"
    assert [entry.name for entry in app.entry_points] == ["main"]
    assert app.device_config_writes == ()


def test_every_table_view_has_a_short_repr(app):
    exchange = app.host_exchange
    views = {
        app.tiles[0].segments[0]: "Segment(address=0x4c010, memory_size=",
        app.tiles[5]: "TileImage(physical_tile=5, entry_point=0x",
        app.inputs[0]: "Binding(name='input', dtype='u8', shape=(256,))",
        app.inputs[0].slices[0]: "RegionSlice(tile=0, tile_address=0x",
        exchange.pages[1]: "HostPage(index=1, size=8192)",
        exchange.calls[0].inputs[0]: "HostSlice(page=",
        exchange: "HostExchange(startup_mark=1, pages=3, calls=('graph', 'stream'))",
        app.entry_points[0]: "EntryPoint(name='main', command=",
        app: "<kiv.Application: 64 tiles, 2 host calls>",
    }
    for view, start in views.items():
        assert repr(view).startswith(start)
        assert len(repr(view)) < 100
    assert repr(exchange.calls[0].inputs[0]).endswith(")")


@pytest.mark.parametrize(
    "name, dtype",
    [("u8", np.uint8), ("u16", np.uint16), ("u32", np.uint32), ("u64", np.uint64),
     ("i8", np.int8), ("i32", np.int32), ("f16", np.float16), ("f32", np.float32),
     ("f64", np.float64), ("bool", np.bool_), ("bf16", None), ("", None), ("float32", None)],
)
def test_binding_dtype_is_a_numpy_dtype(package_path, kiv_program, tmp_path, name, dtype):
    shown = subprocess.run([kiv_program, "package", "show", "--json", str(package_path)],
                           check=True, capture_output=True)
    description = json.loads(shown.stdout)
    description["inputs"][0]["dtype"] = name
    (tmp_path / "app.json").write_text(json.dumps(description))
    subprocess.run([kiv_program, "package", "build", tmp_path / "app.json", "-o",
                    tmp_path / "app.kivpkg"], check=True, capture_output=True)
    binding = kiv.Application.read(tmp_path / "app.kivpkg").inputs[0]
    assert binding.dtype_name == name
    if dtype is None:
        assert binding.dtype is None
    else:
        assert isinstance(binding.dtype, np.dtype) and binding.dtype == np.dtype(dtype)


def test_a_host_call_says_whether_it_streams(app):
    assert {call.name: call.streams for call in app.host_exchange.calls} == {
        "graph": False, "stream": True}


def test_views_are_read_only_and_keep_the_application_alive(package_path):
    call = kiv.Application.read(package_path).host_exchange.calls[0]
    # The application is only reachable through the view now.
    assert call.name == "graph"
    assert call.inputs[-1].file_offset + call.inputs[-1].size == 256
    with pytest.raises(AttributeError):
        call.name = "other"


def test_tile_image_is_what_kiv_package_tile_image_writes(app, package_path, kiv_program, tmp_path):
    out = tmp_path / "tile5.bin"
    subprocess.run([kiv_program, "package", "tile-image", str(package_path), "5", "-o", str(out)],
                   check=True)
    assert app.tile_image(5) == out.read_bytes()


def test_validate_passes_for_a_read_package(app):
    app.validate()


@pytest.mark.parametrize(
    "source, error, text",
    [
        ("/nonexistent/package.kivpkg", kiv.Io, "I/O error: No such file or directory"),
        (io.BytesIO(b"\x00\x00\x00\x00"), kiv.Capnp, None),
        (io.BytesIO(b""), kiv.Capnp, None),
    ],
)
def test_unreadable_packages_raise_their_kind(source, error, text):
    with pytest.raises(error) as raised:
        kiv.Application.read(source)
    assert isinstance(raised.value, kiv.Error)
    if text is not None:
        assert raised.value.message == text


def test_a_directory_is_refused(tmp_path):
    with pytest.raises(kiv.Error):
        kiv.Application.read(tmp_path)


def test_unknown_tile_raises_invalid_with_display_text_and_debug_form(app):
    with pytest.raises(kiv.Invalid) as raised:
        app.tile_image(5000)
    assert str(raised.value) == "invalid package: unknown tile 5000"
    assert repr(raised.value) == 'Invalid("unknown tile 5000")'
    assert raised.value.debug == 'Invalid("unknown tile 5000")'


def test_a_text_file_or_other_objects_are_refused(package_path):
    class TextFile:
        def read(self, size):
            return "text"

    with pytest.raises(TypeError, match="binary mode"):
        kiv.Application.read(TextFile())
    with pytest.raises(TypeError, match="a path, bytes-like data or a binary file"):
        kiv.Application.read(42)


def test_an_error_inside_read_is_raised_unchanged():
    class FailingFile:
        def read(self, size):
            raise OSError("disk on fire")

    with pytest.raises(OSError, match="disk on fire"):
        kiv.Application.read(FailingFile())


def test_version_is_the_one_kiv_prints(kiv_program):
    printed = subprocess.run([kiv_program, "--version"], capture_output=True, text=True,
                             check=True).stdout
    assert printed.split()[:2] == ["kiv", kiv.__version__]
