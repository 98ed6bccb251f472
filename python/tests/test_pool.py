"""kiv.DevicePool: answers as a runtime gives them, through futures and map, into the caller's
buffers too; its errors name the device; and a program that exits with calls in flight lets
every device go."""
import concurrent.futures

import numpy as np
import pytest

import kiv


@pytest.fixture
def pool(device_path, configuration, app, bootloader):
    with kiv.DevicePool.open(configuration, [device_path]) as opened:
        opened.load(app, bootloader)
        yield opened


def test_answers_as_a_runtime_does(pool, device_path, examples):
    graph_input = (examples / "example-graph-input.bin").read_bytes()
    graph_answer = (examples / "example-graph-expected.bin").read_bytes()
    futures = [pool.submit("graph", graph_input) for _ in range(8)]
    for future in concurrent.futures.as_completed(futures, timeout=60):
        assert future.result().tobytes() == graph_answer
    out = bytearray(len(graph_answer))
    assert pool.submit("graph", graph_input, out=out).result(timeout=60) is out
    assert bytes(out) == graph_answer
    answers = pool.map("graph", [graph_input] * 5)
    assert [answer.tobytes() for answer in answers] == [graph_answer] * 5
    outs = [np.zeros(len(graph_answer), dtype=np.uint8) for _ in range(3)]
    assert pool.map("graph", [graph_input] * 3, out=outs) == outs
    assert all(array.tobytes() == graph_answer for array in outs)

    figures = pool.figures()
    assert figures["calls"] == 17 and figures["failures"] == 0
    assert figures["calls_per_second"] > 0
    (device,) = figures["devices"]
    assert (device["device"], device["in_pool"], device["calls"]) == (device_path, True, 17)
    assert device["busy"] > 0 and device["left_because"] is None
    assert pool.devices == (device_path,) and pool.devices_in_pool == 1


def test_given_no_devices_it_takes_the_visible_ones(configuration, tmp_path, monkeypatch):
    monkeypatch.setenv("KIV_DEVICE_DIR", str(tmp_path))
    with pytest.raises(kiv.Unavailable, match="^no KIV device is visible$"):
        kiv.DevicePool.open(configuration)
    monkeypatch.setenv("KIV_VISIBLE_DEVICES", "5")
    with pytest.raises(kiv.Invalid, match="KIV_VISIBLE_DEVICES"):
        kiv.DevicePool.open(configuration)


def test_errors_name_the_device(pool, device_path, configuration):
    with pytest.raises(kiv.UnknownCall) as unknown:
        pool.submit("no such call", b"").result(timeout=60)
    assert str(unknown.value) == (
        f"{device_path}: invalid device data: unknown host call no such call")
    with pytest.raises(kiv.WrongLength):
        pool.map("graph", [b"short"])
    with pytest.raises(kiv.FileNotFound) as missing:
        kiv.DevicePool.open(configuration, ["/nonexistent/kiv9"])
    assert str(missing.value) == (
        "/nonexistent/kiv9: open KIV device: No such file or directory")
    with pytest.raises(kiv.Invalid, match="^no devices to open$"):
        kiv.DevicePool.open(configuration, [])
    pool.close()
    assert pool.closed
    with pytest.raises(kiv.Unavailable, match="^the device pool is closed$"):
        pool.submit("graph", b"")
    pool.close()


def test_an_exit_with_calls_in_flight_releases_every_device(run_script):
    finished = run_script("""
pool = kiv.DevicePool.open(configuration, [device])
pool.load(app, bootloader)
futures = [pool.submit("graph", graph_input) for _ in range(200)]
print(futures[0].result(timeout=60).tobytes() == graph_answer)
""")
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "True\n"
    assert ": clean" in finished.stderr
