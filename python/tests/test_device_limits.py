"""A package that validates but that the device cannot run is refused by Runtime.load before the
load touches the device."""
import json
import logging
import subprocess

import pytest

import kiv


class Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.event)


def test_a_package_the_device_cannot_run_raises_invalid_before_the_load(
        device_path, configuration, bootloader, kiv_program, package_path, tmp_path):
    shown = subprocess.run([kiv_program, "package", "show", "--json", package_path],
                           check=True, capture_output=True)
    description = json.loads(shown.stdout)
    description["device_config_writes"] = [{"offset": 0x80000, "value": 1}]
    (tmp_path / "app.json").write_text(json.dumps(description))
    subprocess.run([kiv_program, "package", "build", tmp_path / "app.json", "-o",
                    tmp_path / "app.kivpkg"], check=True, capture_output=True)
    app = kiv.Application.read(tmp_path / "app.kivpkg")

    logger = logging.getLogger("kiv.driver")
    handler = Keep()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        with kiv.Runtime.open(device_path, configuration) as runtime:
            with pytest.raises(kiv.Invalid) as raised:
                runtime.load(app, bootloader, app.host_exchange.startup_mark)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert str(raised.value) == (
        "invalid device data: device configuration write at 0x80000 lies outside the "
        "configuration window")
    assert "opening KIV device" in handler.messages
    assert "loading application" not in handler.messages
    assert "installing secondary bootloader" not in handler.messages
