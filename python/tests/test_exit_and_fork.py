"""How programs that use the module end, each in a program of its own under an emulated device of
its own (run_script): the interpreter's exit with a call in flight on another thread, and a child
made by os.fork()."""
import pytest

from conftest import assert_ended_cleanly

# A daemon thread calls in a loop; the main thread ends once a call is in flight.
DAEMON_CALLING = r"""
runtime = kiv.Runtime.open(device, configuration)
session = started_session(runtime)
calling = seen("invoking host exchange call")

def call_forever():
    try:
        while True:
            session.invoke("graph", graph_input)
    except (kiv.Error, ValueError):
        pass  # the call in flight was ended, the session closed

threading.Thread(target=call_forever, daemon=True).start()
calling.wait()
print("exiting")
"""


@pytest.mark.parametrize("emulate", [[], ["--stall-at-phase", "0:0"]], ids=["answering", "stalled"])
def test_the_exit_releases_the_device_under_a_call_of_a_daemon_thread(run_script, emulate):
    result = run_script(DAEMON_CALLING, emulate=emulate)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == ["exiting"]
    # A call the device stalled keeps its pages until the node is closed.
    stalled_pages = "buffer of a call the device stalled, released at close" in result.stderr
    assert stalled_pages == bool(emulate), result.stderr


# `count` daemon threads call in a loop, whatever each call raises, while the main thread ends
# once calls are in flight.
DAEMONS_CALLING_ON = r"""
count = int(arguments[0])
runtime = kiv.Runtime.open(device, configuration)
session = started_session(runtime)
calling = seen("invoking host exchange call")

def call_on():
    while True:
        try:
            session.invoke("graph", graph_input)
        except (kiv.Error, ValueError):
            pass

for _ in range(count):
    threading.Thread(target=call_on, daemon=True).start()
calling.wait()
print("exiting")
"""


@pytest.mark.parametrize("count", [1, 3])
@pytest.mark.parametrize("run", range(4))
def test_the_exit_ends_daemon_threads_that_keep_calling(run_script, count, run):
    result = run_script(DAEMONS_CALLING_ON, str(count), timeout=30)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == ["exiting"]


# Each use of the runtime and its session in a forked child, then the parent's own call. The
# parent lets a child that hangs go after a minute.
FORKED = r"""
import select

runtime = kiv.Runtime.open(device, configuration)
session = started_session(runtime)
uses = {
    "invoke": lambda: session.invoke("graph", graph_input),
    "host_session": lambda: runtime.host_session(app),
    "load": lambda: runtime.load(app, bootloader, mark),
    "closed": lambda: session.closed,
    "close": runtime.close,
}
child = os.fork()
if child == 0:
    for name, use in uses.items():
        try:
            use()
            print(f"child: {name} went on")
        except RuntimeError as error:
            print(f"child: {name}: {error}")
    sys.exit(0)  # the child's interpreter finalizes its copies of the runtime and session
if not select.select([os.pidfd_open(child)], [], [], 60)[0]:
    os.kill(child, signal.SIGKILL)
print("child status:", os.waitpid(child, 0)[1])
print("answer right:", session.invoke("graph", graph_input).tobytes() == graph_answer)
runtime.close()
"""


def test_a_forked_child_is_refused_the_runtime_of_its_parent(run_script):
    result = run_script(FORKED)
    assert_ended_cleanly(result)
    refused = "the runtime was opened by another process"
    uses = ["invoke", "host_session", "load", "closed", "close"]
    assert result.stdout.splitlines() == [f"child: {use}: {refused}" for use in uses] + [
        "child status: 0",
        "answer right: True",
    ]
