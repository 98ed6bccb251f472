"""The exceptions fit Python: kiv.Io is an OSError with errno, strerror and filename, missing
files are FileNotFoundError, a caller's unknown call a KeyError and a wrong length a
ValueError, every class a kiv.Error, and str() stays the library's text."""
import errno

import pytest

import kiv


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
    assert str(error) == "open KIV device: No such file or directory"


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


def test_an_unknown_call_is_a_key_error_with_the_library_text(session):
    with pytest.raises(KeyError) as raised:
        session.invoke("no such call", b"")
    assert isinstance(raised.value, kiv.UnknownCall)
    assert str(raised.value) == "invalid device data: unknown host call no such call"
    assert repr(raised.value) == 'Invalid("unknown host call no such call")'


@pytest.mark.parametrize("length", [0, 255, 257])
def test_a_wrong_input_length_is_a_value_error(session, length):
    with pytest.raises(ValueError) as raised:
        session.invoke("graph", bytes(length))
    assert isinstance(raised.value, kiv.WrongLength)
    assert str(raised.value) == "invalid device data: graph expects 256 bytes"


def test_invalid_data_that_is_no_caller_mistake_stays_plain_invalid(device_path):
    with pytest.raises(kiv.Invalid) as raised:
        kiv.Runtime.open(device_path, b"not a configuration image")
    assert type(raised.value) is kiv.Invalid


def test_errors_made_in_python_keep_their_text():
    assert str(kiv.UnknownCall("no call x")) == "no call x"
    assert str(kiv.Io("disk gone")) == "disk gone"
    assert repr(kiv.Io("disk gone")) == "Io('disk gone')"


def test_a_node_the_process_may_not_open_is_a_permission_error(run_script):
    result = run_script("""
try:
    kiv.Runtime.open(device, configuration)
except PermissionError as error:
    print(type(error).__name__, error.errno, error.filename == device)
""", emulate=("--fail-open", "EACCES"))
    assert result.stdout == "PermissionDenied 13 True\n", result.stderr
