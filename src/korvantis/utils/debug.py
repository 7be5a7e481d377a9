"""Debug information: ``get_debug_info()`` maps names to the versions of the
interpreter, the platform and the packages korvantis runs on."""

import platform
import sys
from importlib import metadata

_PACKAGES = ("korvantis", "grpcio", "protobuf", "numpy", "gymnasium", "networkx", "requests")


def get_debug_info():
    """Return a dict of names to texts: the Python version and implementation, the platform,
    the machine, and the installed version of korvantis and of each of its dependencies
    ("not installed" for one that is not)."""
    info = {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "machine": platform.machine(),
    }
    for package in _PACKAGES:
        try:
            info[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            info[package] = "not installed"
    return info
