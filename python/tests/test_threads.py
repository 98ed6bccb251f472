"""Threads that use one runtime at once, each in a program of its own under an emulated device of
its own (run_script)."""
import pytest

from conftest import assert_ended_cleanly

# `count` threads make their first call at once, in a program that does not import NumPy itself:
# their answers are the first NumPy arrays the module makes.
FIRST_CALLS = r"""
count = int(arguments[0])
runtime = kiv.Runtime.open(device, configuration)
session = started_session(runtime)
together = threading.Barrier(count)
answers = []

def first_call():
    together.wait()
    answers.append(session.invoke("graph", graph_input).tobytes() == graph_answer)

threads = [threading.Thread(target=first_call) for _ in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("answers right:", answers.count(True), "of", count)
runtime.close()
"""


@pytest.mark.parametrize("count", [2, 3])
@pytest.mark.parametrize("run", range(3))
def test_threads_whose_first_calls_meet_all_get_their_answer(run_script, count, run):
    result = run_script(FIRST_CALLS, str(count), timeout=60)
    assert_ended_cleanly(result)
    assert result.stdout.splitlines() == [f"answers right: {count} of {count}"]
