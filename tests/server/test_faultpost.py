"""The server's hook for uncaught exceptions."""

import subprocess
import sys

from korvantis.utils import faultpost


def test_module_namespace():
    assert [k for k in vars(faultpost) if not k.startswith("__")] == [
        "sys", "handle_global_exception", "handle_exception"]


def test_install_prints_handle_and_sets_the_hook(capsys, monkeypatch):
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    assert faultpost.handle_global_exception(object()) is None
    assert capsys.readouterr().out == "handle\n"
    assert sys.excepthook is faultpost.handle_exception
    faultpost.handle_global_exception(None)  # again: prints again, same hook
    assert capsys.readouterr().out == "handle\n"
    assert sys.excepthook is faultpost.handle_exception


def test_install_takes_the_hook_the_module_names_at_that_moment(capsys, monkeypatch):
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    replacement = lambda *args: None  # noqa: E731
    monkeypatch.setattr(faultpost, "handle_exception", replacement)
    faultpost.handle_global_exception(None)
    assert sys.excepthook is replacement


def test_handle_exception_prints_two_lines(capsys):
    assert faultpost.handle_exception(KeyError, KeyError("k"), None) is None
    assert capsys.readouterr().out == (
        "Handling exception\nUnhandled exception occurred: <class 'KeyError'> 'k'\n")


def test_uncaught_exception_in_a_process_prints_no_traceback():
    code = ("from korvantis.utils import faultpost\n"
            "faultpost.handle_global_exception(None)\n"
            "raise ValueError('boom')\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout == ("handle\nHandling exception\n"
                           "Unhandled exception occurred: <class 'ValueError'> boom\n")
    assert "Traceback" not in proc.stderr
    assert proc.returncode == 1
