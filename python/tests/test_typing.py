"""The module's types: help() names Python types only, and mypy, with the stubs installed beside
the module, refuses what the module refuses and takes what it takes."""
import ast
import os
import pathlib
import pydoc
import re
import subprocess

import kiv


def test_help_names_python_types_only():
    text = pydoc.render_doc(kiv, renderer=pydoc.plaintext)
    assert "::" not in text  # std::..., kiv::python::...
    # pybind11 writes "object" for an argument whose type it does not know.
    assert re.findall(r"\w+: object\b", text) == []
    assert "-> object" not in text


def test_the_stubs_and_the_marker_sit_beside_the_module():
    package = pathlib.Path(kiv.__file__).parent
    assert (package / "__init__.pyi").is_file()
    assert (package / "py.typed").is_file()


# Each line marked "# refused" must be the line of an error of mypy; the others must pass.
USES = """
import pathlib
from concurrent.futures import Future
import numpy as np
import numpy.typing as npt
import kiv

def good(device: str, app: kiv.Application) -> None:
    with kiv.Runtime.open(device, pathlib.Path("x.kivcfg"), wait="spin") as runtime:
        runtime.load(app, b"elf", progress=lambda done, total: print(done / total))
        with runtime.host_session(app) as session:
            answer: npt.NDArray[np.uint8] = session.invoke("graph", bytes(256))
            out = bytearray(256)
            same: bytearray = session.invoke("graph", answer, out=out)
            fresh: npt.NDArray[np.uint8] = session.invoke("graph", answer, out=None)
    with kiv.Runtime.open(device.encode(), b"", wait="yield"):
        pass
    call = app.host_exchange.calls[0]
    size: int = call.input_size + call.output_size
    streams: bool = call.streams
    dtype: np.dtype[np.generic] | None = app.inputs[0].dtype
    try:
        kiv.Application.read(b"")
    except kiv.Io as error:
        print(error.errno, error.filename, error.debug)
    with kiv.DevicePool.open(b"", [device, pathlib.Path(device)], wait="poll") as pool:
        pool.load(app, b"elf")
        future: Future[npt.NDArray[np.uint8]] = pool.submit("graph", bytes(256), retry=True)
        into: bytearray = pool.submit("graph", bytes(256), out=bytearray(256)).result()
        answers: list[npt.NDArray[np.uint8]] = pool.map("graph", [bytes(256)] * 4)
        rate: float = pool.figures()["calls_per_second"]
        left: str | None = pool.figures()["devices"][0]["left_because"]

def bad(device: str, app: kiv.Application) -> None:
    kiv.Runtime.open(device, 42)  # refused
    kiv.Runtime.open(device, b"", wait="busy")  # refused
    with kiv.Runtime.open(device, b"") as runtime:
        runtime.load(app, b"", "1")  # refused
        runtime.load(app, b"", progress=lambda: None)  # refused
        session = runtime.host_session(app)
        text: str = session.invoke("graph", b"")  # refused
        session.invoke("graph", b"", out=b"")  # refused
        session.invoke(7, b"")  # refused
    app.tiles[0].segments[0].adress  # refused
    kiv.DevicePool.open(b"", [42])  # refused
    with kiv.DevicePool.open(b"") as pool:
        pool.submit("graph", b"", retry="yes")  # refused
        wrong: bytes = pool.submit("graph", b"").result()  # refused
"""


def test_mypy_refuses_what_the_module_refuses(tmp_path):
    script = tmp_path / "uses.py"
    script.write_text(USES)
    environment = dict(os.environ, MYPYPATH=str(pathlib.Path(kiv.__file__).parents[1]))
    result = subprocess.run(
        ["mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(script)], env=environment, capture_output=True, text=True, timeout=300)
    lines = USES.splitlines()
    refused = {number for number, line in enumerate(lines, 1) if line.endswith("# refused")}
    flagged = {int(match) for match in re.findall(r"uses\.py:(\d+): error", result.stdout)}
    assert flagged == refused, result.stdout + result.stderr


def test_the_stubs_name_the_wait_policies_the_module_takes():
    stub = ast.parse((pathlib.Path(kiv.__file__).parent / "__init__.pyi").read_text())
    (runtime,) = [node for node in stub.body
                  if isinstance(node, ast.ClassDef) and node.name == "Runtime"]
    (open_,) = [node for node in runtime.body
                if isinstance(node, ast.FunctionDef) and node.name == "open"]
    (wait,) = [argument for argument in open_.args.kwonlyargs if argument.arg == "wait"]
    assert ast.unparse(wait.annotation).startswith("Literal[")
    names = [element.value for element in wait.annotation.slice.elts]
    # The module's own signature, whose names are those of the driver's table, the default first.
    literal = ", ".join(repr(name) for name in names)
    assert f"wait: Literal[{literal}] = {names[0]!r})" in kiv.Runtime.open.__doc__
    assert ast.literal_eval(open_.args.kw_defaults[0]) == names[0]
