"""Types of kiv.dask: host calls over a Dask cluster, each worker owning one KIV device."""
import os
from collections.abc import Iterable, Mapping
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
from distributed import Client, Worker, WorkerPlugin

from kiv import _Data, _Path

RESOURCE: str

class WorkerDeviceError(RuntimeError): ...

class WorkerDevice(WorkerPlugin):
    name: str
    package: _Path | _Data
    bootloader: _Path | _Data
    configuration: _Path | _Data
    devices: dict[str | int, int | str | os.PathLike[str]]
    wait: Literal["poll", "spin", "yield"]
    def __init__(
        self,
        package: _Path | _Data,
        bootloader: _Path | _Data,
        configuration: _Path | _Data,
        *,
        devices: Mapping[str | int, int | str | os.PathLike[str]] | None = None,
        wait: Literal["poll", "spin", "yield"] = "poll",
    ) -> None: ...
    async def setup(self, worker: Worker) -> None: ...
    def teardown(self, worker: Worker) -> None: ...
    def invoke(self, call: str, data: _Data) -> npt.NDArray[np.uint8]: ...

def invoke(call: str, data: _Data) -> npt.NDArray[np.uint8]: ...
def map(
    client: Client,
    call: str,
    inputs: Iterable[_Data],
    *,
    timeout: float | None = None,
    **submit_options: Any,
) -> list[npt.NDArray[np.uint8]]: ...
