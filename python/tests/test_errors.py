"""The exceptions fit Python: kiv.Io is an OSError with errno, strerror and filename, whose str()
names the file as OSError's does, missing files are FileNotFoundError, a caller's unknown call a
KeyError and a wrong length a ValueError that say what was asked and what the call takes, every
class a kiv.Error, and the library's text stays the `message` of each."""
import errno
import os

import pytest

import kiv
from conftest import assert_ended_cleanly


@pytest.mark.parametrize(
    "kiv_class, built_in",
    [
        (kiv.Io, OSError),
        (kiv.FileNotFound, FileNotFoundError),
        (kiv.PermissionDenied, PermissionError),
        (kiv.IsADirectory, IsADirectoryError),
        (kiv.UnknownCall, KeyError),
        (kiv.WrongLength, ValueError),
    ],
)
def test_classes_are_both_kiv_errors_and_built_in_ones(kiv_class, built_in):
    assert issubclass(kiv_class, kiv.Error)
    assert issubclass(kiv_class, built_in)


def test_invalid_input_of_other_kinds_is_no_built_in_error():
    assert not issubclass(kiv.Invalid, (ValueError, KeyError, OSError))
    assert issubclass(kiv.FileNotFound, kiv.Io) and issubclass(kiv.UnknownCall, kiv.Invalid)


def test_a_missing_device_node_is_file_not_found_with_errno_and_filename(configuration):
    with pytest.raises(FileNotFoundError) as raised:
        kiv.Runtime.open("/nonexistent/kiv0", configuration)
    error = raised.value
    assert isinstance(error, kiv.Io)
    assert (error.errno, error.strerror, error.filename) == (
        errno.ENOENT, "No such file or directory", "/nonexistent/kiv0")
    assert str(error) == "[Errno 2] No such file or directory: '/nonexistent/kiv0'"
    assert str(error) == str(FileNotFoundError(errno.ENOENT, error.strerror, error.filename))
    assert error.message == "open KIV device: No such file or directory"
    assert error.__notes__ == [error.message]


@pytest.mark.parametrize(
    "make_path, built_in, number",
    [
        (lambda tmp: tmp / "missing.kivpkg", FileNotFoundError, errno.ENOENT),
        (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
    ],
)
def test_an_unreadable_package_file_is_the_matching_os_error(tmp_path, make_path, built_in,
                                                             number):
    path = make_path(tmp_path)
    with pytest.raises(built_in) as raised:
        kiv.Application.read(path)
    assert isinstance(raised.value, kiv.Io)
    assert (raised.value.errno, raised.value.filename) == (number, str(path))
    assert str(raised.value) == f"[Errno {number}] {os.strerror(number)}: '{path}'"


@pytest.mark.parametrize(
    "name, text",
    [
        ("grpah", "no host call named grpah (did you mean 'graph'?); its calls: graph, stream"),
        ("no such call", "no host call named no such call; its calls: graph, stream"),
    ],
)
def test_an_unknown_call_is_a_key_error_naming_the_nearest_call(session, name, text):
    with pytest.raises(KeyError) as raised:
        session.invoke(name, b"")
    assert isinstance(raised.value, kiv.UnknownCall)
    assert str(raised.value) == text
    assert raised.value.message == f"invalid device data: unknown host call {name}"
    assert repr(raised.value) == f'Invalid("unknown host call {name}")'


@pytest.mark.parametrize("length", [0, 255, 257])
def test_a_wrong_input_length_is_a_value_error_saying_both_lengths(session, length):
    with pytest.raises(ValueError) as raised:
        session.invoke("graph", bytes(length))
    assert isinstance(raised.value, kiv.WrongLength)
    assert str(raised.value) == f"graph takes 256 bytes of input; data has {length}"
    assert raised.value.message == "invalid device data: graph expects 256 bytes"


def test_invalid_data_that_is_no_caller_mistake_stays_plain_invalid(device_path):
    with pytest.raises(kiv.Invalid) as raised:
        kiv.Runtime.open(device_path, b"not a configuration image")
    assert type(raised.value) is kiv.Invalid


def test_errors_made_in_python_keep_their_text():
    assert str(kiv.UnknownCall("no call x")) == "no call x"
    assert str(kiv.Io("disk gone")) == "disk gone"
    assert repr(kiv.Io("disk gone")) == "Io('disk gone')"
    assert str(kiv.FileNotFound(errno.ENOENT, "gone", "x")) == "[Errno 2] gone: 'x'"
    assert kiv.Io("disk gone").message is None


def test_an_io_error_without_a_file_keeps_the_library_text(run_script):
    result = run_script("""
with kiv.Runtime.open(device, configuration) as runtime:
    try:
        runtime.load(app, bootloader)
    except kiv.Io as error:
        print(error.errno, error.filename, error, error.message == str(error))
""", emulate=("--fail-request", "0xC008ED0B:ENOMEM@1"))
    assert_ended_cleanly(result)
    assert result.stdout == "12 None attach host buffer: Cannot allocate memory True\n"


def test_an_unwritable_register_trace_names_the_file_and_the_variable(device_path, configuration,
                                                                      monkeypatch):
    monkeypatch.setenv("KIV_TRACE_REGISTERS", "/dev/full")
    with pytest.raises(OSError) as raised:
        kiv.Runtime.open(device_path, configuration)
    error = raised.value
    assert isinstance(error, kiv.Io)
    assert (error.errno, error.filename) == (errno.ENOSPC, "/dev/full")
    assert str(error) == "[Errno 28] No space left on device: '/dev/full'"
    assert error.__notes__ == [
        "write register trace: No space left on device (the file KIV_TRACE_REGISTERS names)"]


def test_a_register_trace_fifo_nobody_reads_is_refused_at_once(run_script, tmp_path):
    # Opening it would wait for a reader with every signal blocked: Ctrl-C could not end it.
    fifo = tmp_path / "trace"
    os.mkfifo(fifo)
    result = run_script(f"""
os.environ["KIV_TRACE_REGISTERS"] = {str(fifo)!r}
try:
    kiv.Runtime.open(device, configuration)
except kiv.Io as error:
    print(error.errno, error.filename == os.environ["KIV_TRACE_REGISTERS"])
""", timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == f"{errno.ENXIO} True\n"


def test_a_node_the_process_may_not_open_is_a_permission_error(run_script):
    result = run_script("""
try:
    kiv.Runtime.open(device, configuration)
except PermissionError as error:
    print(type(error).__name__, error.errno, error.filename == device)
""", emulate=("--fail-open", "EACCES"))
    assert result.stdout == "PermissionDenied 13 True\n", result.stderr
