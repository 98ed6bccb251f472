"""Host calls over a Dask cluster, each worker owning one KIV device.

Register WorkerDevice with the client: every worker opens its own device, loads the application
on it and keeps it for as long as it runs. invoke(call, data) is the task that runs a host call
there, and map(client, call, inputs) maps a call over many inputs with the worker resource KIV,
one task at a time per device. A worker whose device fails stops offering the resource, so that
Dask's retries run the task on another worker.

Needs Dask's distributed scheduler (Debian's python3-distributed); the module imports without
it and says so when it is used.
"""
import asyncio
import logging
import os

import kiv

try:
    import distributed
except ImportError:
    distributed = None

__all__ = ["RESOURCE", "WorkerDevice", "WorkerDeviceError", "invoke", "map"]

# The worker resource that stands for one device: `dask worker --resources KIV=1`.
RESOURCE = "KIV"
# How long a worker whose device failed waits for the scheduler to take its resource back.
_WITHDRAW_SECONDS = 30

_logger = logging.getLogger("kiv.dask")


def _require_distributed():
    if distributed is None:
        raise ImportError(
            "kiv.dask needs Dask's distributed scheduler: install python3-distributed "
            "(Debian) or `pip install distributed`")


class WorkerDeviceError(RuntimeError):
    """A task met a worker without a usable KIV device: the worker's device failed, or the
    worker has none. The text names the worker and the device."""


def _worker_name(worker):
    return f"worker {worker.name} ({worker.address})"


async def _withdraw_resource(worker):
    """Tells the scheduler that `worker` offers no device any more, so that no task needing one
    (a retry included) is sent to it. The worker keeps its own count, so that the tasks it holds
    already still run and fail at once instead of waiting for a device that never comes."""
    resources = dict(worker.state.total_resources)
    if resources.get(RESOURCE, 0) == 0:
        return
    resources[RESOURCE] = 0
    await worker.scheduler.set_resources(resources=resources, worker=worker.contact_address)


class WorkerDevice(distributed.WorkerPlugin if distributed else object):
    """The worker's own device, opened and loaded when the plugin is set up on the worker (as it
    starts, or when the plugin is registered) and released at its teardown (the worker closing,
    or the plugin removed).

    `package`, `bootloader` and `configuration` are each a path, read on the worker's host, or
    the file's bytes, which travel with the plugin. The device is the first one the worker's
    KIV_VISIBLE_DEVICES lets through, unless `devices` maps the worker's name to a device of its
    own: an index among its visible devices, or a node path. `wait` is Runtime.open's."""

    name = "kiv-device"

    def __init__(self, package, bootloader, configuration, *, devices=None, wait="poll"):
        _require_distributed()
        self.package = package
        self.bootloader = bootloader
        self.configuration = configuration
        self.devices = dict(devices or {})
        self.wait = wait
        self._reset()

    def _reset(self):
        self._worker = None   # "worker NAME (ADDRESS)" once set up
        self._node = None     # the device's node, once chosen
        self._runtime = None
        self._session = None  # the started host session while the device is usable
        self._unusable = "its KIV device is not set up yet"

    def __getstate__(self):
        # The description travels to the workers, never an open device.
        state = dict(self.__dict__)
        for name in ("_worker", "_node", "_runtime", "_session", "_unusable"):
            del state[name]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._reset()

    def _choose_node(self, worker_name):
        choice = self.devices.get(worker_name)
        if choice is not None and not isinstance(choice, int):
            return os.fsdecode(choice)
        nodes = kiv.list_devices()
        index = choice or 0
        if not 0 <= index < len(nodes):
            visible = os.environ.get("KIV_VISIBLE_DEVICES")
            raise WorkerDeviceError(
                f"device index {index}, but {len(nodes)} are visible (KIV_VISIBLE_DEVICES "
                f"{'unset' if visible is None else repr(visible)})")
        return nodes[index]

    def _open(self):
        """Opens the chosen device and loads the application; the device thread of the runtime
        does the work while this thread waits."""
        application = kiv.Application.read(self.package)
        runtime = kiv.Runtime.open(self._node, self.configuration, wait=self.wait)
        try:
            runtime.load(application, self.bootloader)
            session = runtime.host_session(application)
            session.start()
        except BaseException:
            runtime.close()
            raise
        return runtime, session

    async def setup(self, worker):
        self._worker = _worker_name(worker)
        try:
            self._node = self._choose_node(worker.name)
            # Off the event loop: a load takes a while, and the worker answers meanwhile.
            self._runtime, self._session = await asyncio.to_thread(self._open)
        except WorkerDeviceError as error:
            self._unusable = f"no KIV device: {error}"
        except (kiv.Error, OSError) as error:
            self._unusable = (f"KIV device {self._node} could not be set up: {_describe(error)}"
                              if self._node else f"no KIV device: {_describe(error)}")
        else:
            self._unusable = None
            _logger.info("%s: KIV device %s loaded", self._worker, self._node)
            return
        _logger.warning("%s: %s", self._worker, self._unusable)
        await _withdraw_resource(worker)

    def teardown(self, worker):
        self._release("the worker released it")

    def _release(self, reason):
        # Closing winds down a call another thread has in hand, which then reads `_unusable`.
        self._session = None
        self._unusable = f"KIV device {self._node}: {reason}"
        if self._runtime is not None:
            runtime, self._runtime = self._runtime, None
            runtime.close()

    def invoke(self, call, data):
        """Runs the host call `call` with `data` on this worker's device. A failure of the
        device releases it and withdraws the worker's resource before it is raised."""
        session = self._session
        if session is None:
            raise WorkerDeviceError(f"{self._worker}: {self._unusable}")
        try:
            return session.invoke(call, data)
        except kiv.Invalid:
            raise  # the caller's mistake: the device is fine
        except (kiv.Error, ValueError) as error:
            if self._session is None:  # released meanwhile
                raise WorkerDeviceError(f"{self._worker}: {self._unusable}") from error
            self._release(f"failed: {_describe(error)}")
            failure = f"{self._worker}: {self._unusable}"
        _logger.error("%s", failure)
        worker = distributed.get_worker()
        # Before the error goes out, so that its retry is sent elsewhere.
        try:
            asyncio.run_coroutine_threadsafe(
                _withdraw_resource(worker), worker.loop.asyncio_loop).result(_WITHDRAW_SECONDS)
        except Exception as error:  # the scheduler is gone or slow: the failure stands
            _logger.warning("%s: the scheduler did not take the resource %s back: %s",
                            self._worker, RESOURCE, _describe(error))
        raise WorkerDeviceError(failure)


def _describe(error):
    return f"{type(error).__name__}: {error}"


def _worker_device(worker):
    for plugin in worker.plugins.values():
        if isinstance(plugin, WorkerDevice):
            return plugin
    raise WorkerDeviceError(
        f"{_worker_name(worker)} has no KIV device: register kiv.dask.WorkerDevice with the "
        "client (client.register_worker_plugin) before submitting host calls")


def invoke(call, data):
    """The task: runs the host call `call` with `data` (bytes or a NumPy array) on the device of
    the worker that runs it, and returns the answer as a NumPy array of bytes."""
    _require_distributed()
    return _worker_device(distributed.get_worker()).invoke(call, data)


def map(client, call, inputs, *, timeout=None, **submit_options):
    """Runs the host call `call` once for each of `inputs` on the cluster of `client`, each task
    needing one device (resources={"KIV": 1}), and returns the answers in input order. Other
    keyword arguments go to client.map (retries=, priority=...); tasks are not pure unless
    pure=True is given. Waits at most `timeout` seconds (None: as long as it takes), then
    raises TimeoutError; the first failed input's exception is raised once all have ended.
    Tasks still pending when it raises are cancelled."""
    _require_distributed()
    inputs = list(inputs)
    submit_options["resources"] = {**submit_options.get("resources", {}), RESOURCE: 1}
    submit_options.setdefault("pure", False)
    futures = client.map(invoke, [call] * len(inputs), inputs, **submit_options)
    try:
        distributed.wait(futures, timeout=timeout)
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise
