"""The libraries' log events in Python's logging: logger names, levels, fields in `extra`,
nothing sent where no handler listens, and handlers that close what the event came from."""
import contextlib
import io
import logging

import pytest

import kiv
from conftest import assert_ended_cleanly


class Keep(logging.Handler):
    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def named(self, message):
        return [record for record in self.records if record.event == message]


@contextlib.contextmanager
def listening(name, level, handler_level=logging.NOTSET, propagate=True):
    """A handler on logger `name`, which is set to `level`; both are taken away afterwards."""
    logger = logging.getLogger(name)
    handler = Keep(handler_level)
    logger.addHandler(handler)
    logger.setLevel(level)
    logger.propagate = propagate
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        logger.propagate = True


def test_driver_events_carry_their_fields(device_path, configuration, app, bootloader):
    with listening("kiv.driver", logging.DEBUG) as handler:
        with kiv.Runtime.open(device_path, configuration) as runtime:
            runtime.load(app, bootloader, app.host_exchange.startup_mark)
    (opening,) = handler.named("opening KIV device")
    assert opening.levelname == "INFO"
    assert opening.path == device_path
    (batch,) = handler.named("submitting application tile batch")
    assert batch.levelno == logging.DEBUG
    assert (batch.batch, batch.first_tile) == (0, 0)
    assert handler.named("waiting for HSP mark") == []  # a trace event, below DEBUG


def test_trace_events_arrive_at_the_trace_level(session):
    with listening("kiv.driver", kiv.TRACE) as handler:
        session.invoke("graph", bytes(256))
    waits = handler.named("waiting for HSP mark")
    assert waits and all(record.levelname == "TRACE" for record in waits)
    assert waits[0].register == "0x3030"
    assert waits[0].expected == 0
    assert waits[0].timeout_ms == 10000


def test_package_events_go_to_the_kiv_package_logger(package_path):
    with listening("kiv.package", logging.INFO) as handler:
        kiv.Application.read(package_path)
    assert [record.name for record in handler.named("reading application package")] == [
        "kiv.package"
    ]


def test_the_kiv_parent_logger_controls_both_libraries(package_path, device_path, configuration):
    handler = Keep()
    parent = logging.getLogger("kiv")
    parent.addHandler(handler)
    parent.setLevel(logging.INFO)
    try:
        kiv.Application.read(package_path)
        with kiv.Runtime.open(device_path, configuration):
            pass
        names = {record.name for record in handler.records}
        assert names == {"kiv.package", "kiv.driver"}
        assert all(record.levelno >= logging.INFO for record in handler.records)
        handler.records.clear()
        parent.setLevel(logging.WARNING)
        kiv.Application.read(package_path)
        assert handler.records == []
    finally:
        parent.removeHandler(handler)
        parent.setLevel(logging.NOTSET)


def test_a_record_message_shows_its_fields_which_stay_attributes(device_path, configuration):
    stream = io.StringIO()
    formatter = logging.StreamHandler(stream)
    formatter.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    with listening("kiv.driver", logging.INFO) as handler:
        logging.getLogger("kiv.driver").addHandler(formatter)
        try:
            with kiv.Runtime.open(device_path, configuration):
                pass
        finally:
            logging.getLogger("kiv.driver").removeHandler(formatter)
    (opening,) = handler.named("opening KIV device")
    assert opening.getMessage() == f"opening KIV device path={device_path}"
    assert (opening.event, opening.path) == ("opening KIV device", device_path)
    assert f"kiv.driver INFO opening KIV device path={device_path}\n" in stream.getvalue()


def test_a_percent_sign_in_a_field_is_no_format(tmp_path):
    path = str(tmp_path / "kiv%s0")
    with listening("kiv.driver", logging.INFO) as handler:
        with pytest.raises(FileNotFoundError):
            kiv.Runtime.open(path, b"")
    (opening,) = handler.named("opening KIV device")
    assert opening.getMessage() == f"opening KIV device path={path}"


class Count(logging.Filter):
    def __init__(self):
        super().__init__()
        self.seen = 0

    def filter(self, record):
        self.seen += 1
        return True


@pytest.mark.parametrize(
    "handler_level, propagate",
    [
        (logging.WARNING, False),  # a handler that takes nothing below WARNING
        (None, False),  # an enabled logger with no handler on its way
    ],
)
def test_nothing_is_sent_where_no_handler_listens(package_path, handler_level, propagate):
    logger = logging.getLogger("kiv.package")
    count = Count()
    logger.addFilter(count)
    try:
        if handler_level is None:
            logger.setLevel(logging.DEBUG)
            logger.propagate = propagate
            kiv.Application.read(package_path)
        else:
            with listening("kiv.package", logging.DEBUG, handler_level, propagate) as handler:
                kiv.Application.read(package_path)
            assert handler.records == []
    finally:
        logger.removeFilter(count)
        logger.setLevel(logging.NOTSET)
        logger.propagate = True
    assert count.seen == 0


# From a log handler while an operation runs: closes the runtime or the session of the call, or
# drops the last reference to another session. The close waits for the operation to end.
CLOSING_INSIDE = r"""
case, = arguments
runtime = kiv.Runtime.open(device, configuration)
if case == "runtime during a load":
    event = "submitting application tile batch"
else:
    session = started_session(runtime)
    others = [runtime.host_session(app)]
    event = "invoking host exchange call"

def close(record):
    if case == "another session dropped":
        others.clear()
    elif case == "session during its call":
        session.close()
        print("closed in the handler:", session.closed)
    else:
        runtime.close()
        print("closed in the handler:", runtime.closed)

on_event(event, close)
if case == "runtime during a load":
    runtime.load(app, bootloader, mark)
    print("runtime closed:", runtime.closed)
else:
    print("answer right:", session.invoke("graph", graph_input).tobytes() == graph_answer)
    print("runtime closed:", runtime.closed, "session closed:", session.closed)
runtime.close()
"""


@pytest.mark.parametrize(
    "case, expected",
    [
        ("runtime during a load", ["closed in the handler: False", "runtime closed: True"]),
        (
            "runtime during a call",
            [
                "closed in the handler: False",
                "answer right: True",
                "runtime closed: True session closed: True",
            ],
        ),
        (
            "session during its call",
            [
                "closed in the handler: False",
                "answer right: True",
                "runtime closed: False session closed: True",
            ],
        ),
        (
            "another session dropped",
            ["answer right: True", "runtime closed: False session closed: False"],
        ),
    ],
)
def test_a_close_from_a_log_handler_waits_for_the_operation_in_hand(run_script, case, expected):
    result = run_script(CLOSING_INSIDE, case)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == expected
