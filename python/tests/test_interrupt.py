"""Ctrl-C during device work, each in a program of its own under an emulated device of its own
(run_script). As with `kiv`, the operation winds down: a device that still answers finishes the
step in hand (the batch of a load, a call), one that stopped answering is let go 2 s after the
signal instead of at its deadline; then the device is released."""
import pytest

from conftest import assert_ended_cleanly

# Starts the load or a call, then, a second later, when the device sits on the wait it never
# answers, sends itself SIGINT (what Ctrl-C does); reports how long the interrupted wait went on
# after the signal and whether the device was let go.
STALLED = r"""
step, interrupt = arguments
signalled = []

def press_ctrl_c():
    signalled.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

try:
    with kiv.Runtime.open(device, configuration) as runtime:
        if step == "call":
            session = started_session(runtime)  # no with: closing the runtime closes it
        if interrupt == "yes":
            threading.Timer(1.0, press_ctrl_c).start()
        if step == "load":
            runtime.load(app, bootloader, mark)
        else:
            session.invoke("graph", bytes(256))
except KeyboardInterrupt:
    print(f"KeyboardInterrupt {time.monotonic() - signalled[0]:.1f} s after the signal")
except kiv.Error as error:
    print(f"{type(error).__name__}: {error!r}")
print("runtime closed:", runtime.closed)
"""


@pytest.mark.parametrize(
    "step, stall",
    [
        ("load", ["--stall-at-final-mark"]),
        ("call", ["--stall-at-phase", "0:0"]),
    ],
)
def test_ctrl_c_lets_a_device_that_stopped_answering_go_and_releases_it(run_script, step, stall):
    result = run_script(STALLED, step, "yes", emulate=stall)
    assert_ended_cleanly(result)
    lines = result.stdout.splitlines()
    assert lines[0].startswith("KeyboardInterrupt ")
    # The device would have been awaited for 10 s.
    assert float(lines[0].split()[1]) < 5
    assert lines[1] == "runtime closed: True"
    # The pages of the call the device may still use were left to it; the kernel driver let go
    # of them when the runtime closed the node.
    assert (STALLED_CALL_PAGES in result.stderr) == (step == "call"), result.stderr


STALLED_CALL_PAGES = "buffer of a call the device stalled, released at close"


def test_a_device_that_never_answers_raises_timeout(run_script):
    result = run_script(STALLED, "call", "no", emulate=["--stall-at-phase", "0:0"])
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == [
        'Timeout: Timeout("host call graph phase 0/3: device timeout: HSP register 0x3030: '
        'expected 0, observed 1")',
        "runtime closed: True",
    ]
    assert STALLED_CALL_PAGES in result.stderr, result.stderr


# Presses Ctrl-C from the log handler of an event while the device answers, and lets the device
# thread go on once the main thread has seen the signal; reports what the device went on to do.
ANSWERING = r"""
step, = arguments
noticed = threading.Event()
done = []

def interrupt(number, frame):
    noticed.set()
    raise KeyboardInterrupt

def press_ctrl_c(record):
    os.kill(os.getpid(), signal.SIGINT)
    noticed.wait(60)

signal.signal(signal.SIGINT, interrupt)
on_event("submitting application tile batch", lambda record: done.append(f"batch {record.batch}"))
on_event("host exchange call completed", lambda record: done.append("call"))
with kiv.Runtime.open(device, configuration) as runtime:
    try:
        if step == "load":
            on_event("submitting application tile batch",
                     lambda record: record.batch == 2 and press_ctrl_c(record))
            runtime.load(app, bootloader, mark)
        else:
            session = started_session(runtime)
            on_event("invoking host exchange call", press_ctrl_c)
            session.invoke("graph", graph_input)
    except KeyboardInterrupt:
        print("KeyboardInterrupt after", ", ".join(done))
print("runtime closed:", runtime.closed)
"""


@pytest.mark.parametrize(
    "step, emulate, done",
    [
        # The transport is released only once the device has read the batch in hand.
        ("load", [], "batch 0, batch 1, batch 2"),
        # The call in hand, whose three phases the device answers 50 ms late, ends with its
        # answer.
        ("call", ["--answer-delay-us", "50000"], "batch 0, call"),
        # So too when each phase takes 3 s, longer than the grace after the signal: the device
        # still answers.
        ("call", ["--answer-delay-us", "3000000"], "batch 0, call"),
    ],
    ids=["load", "call", "slow call"],
)
def test_ctrl_c_lets_a_device_that_answers_finish_the_step_in_hand(
    run_script, large_package, step, emulate, done
):
    result = run_script(ANSWERING, step, emulate=emulate,
                        package=large_package if step == "load" else None)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == [f"KeyboardInterrupt after {done}", "runtime closed: True"]


# Ctrl-C in the main thread while it joins a worker thread that waits on a call the device never
# answers; then the program ends, the call still in flight unless the runtime is closed first.
WORKER_STALLED = r"""
daemon, close = arguments
runtime = kiv.Runtime.open(device, configuration)
session = started_session(runtime)
calling = seen("invoking host exchange call")

def call():
    try:
        session.invoke("graph", graph_input)
    except kiv.Error:
        pass  # cancelled when the runtime closes

def joining(frame):
    while frame is not None and frame.f_code.co_name != "join":
        frame = frame.f_back
    return frame is not None

def press_ctrl_c_while_joining():
    calling.wait()
    while not joining(sys._current_frames()[threading.main_thread().ident]):
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)

worker = threading.Thread(target=call, daemon=daemon == "daemon")
worker.start()
threading.Thread(target=press_ctrl_c_while_joining, daemon=True).start()
try:
    worker.join()
except KeyboardInterrupt:
    print("KeyboardInterrupt")
if close == "close":
    runtime.close()
    print("runtime closed:", runtime.closed)
"""


@pytest.mark.parametrize(
    "daemon, close",
    [("thread", "keep"), ("daemon", "keep"), ("thread", "close"), ("daemon", "close")],
)
def test_ctrl_c_while_another_thread_waits_ends_with_the_device_released(
    run_script, daemon, close
):
    result = run_script(WORKER_STALLED, daemon, close, emulate=["--stall-at-phase", "0:0"])
    assert_ended_cleanly(result)
    expected = ["KeyboardInterrupt"] + (["runtime closed: True"] if close == "close" else [])
    assert result.stdout.splitlines() == expected


# Ctrl-C a second after the configuration image or the bootloader was named as a FIFO that is
# never written: nobody opened it for writing, or a writer holds it open in silence.
FIFO_NEVER_WRITTEN = r"""
import tempfile

argument, writer = arguments
fifo = os.path.join(tempfile.mkdtemp(), "fifo")
os.mkfifo(fifo)
if writer == "silent writer":
    held = os.open(fifo, os.O_RDWR)  # a writer, so that opening it for reading does not wait
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    if argument == "configuration":
        kiv.Runtime.open(device, fifo)
    else:
        with kiv.Runtime.open(device, configuration) as runtime:
            runtime.load(app, fifo)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("writer", ["no writer", "silent writer"])
@pytest.mark.parametrize("argument", ["configuration", "bootloader"])
def test_ctrl_c_ends_the_read_of_a_file_argument_that_never_comes(run_script, argument, writer):
    result = run_script(FIFO_NEVER_WRITTEN, argument, writer, timeout=30)
    if argument == "bootloader":
        assert_ended_cleanly(result)  # the device, opened before, was released
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["KeyboardInterrupt"]
