"""Logging for korvantis.

``get_logger(name)`` returns a :class:`Logger` whose ``log`` writes one line
through the standard :mod:`logging` module, under the logger of the same name.

``log`` takes the message alone, the message and a list of tags, or the
message, a list of tags and ``prefix``. Tags are written in brackets before the
message (``[grpc] message``); ``prefix=False`` writes the message bare, as the
start-up banner does. Lines go to standard error at INFO level unless the
application configures logging itself; ``KORVANTIS_LOG_LEVEL`` changes the
level (one of ``LEVELS``, in any case; for example ``WARNING`` to silence
them). Any other value is reported by one warning line, and INFO is used.
"""

import logging
import os
import sys

_ROOT = "korvantis"
_ENV = "KORVANTIS_LOG_LEVEL"
_DEFAULT = "INFO"
#: The values ``KORVANTIS_LOG_LEVEL`` accepts.
LEVELS = ("CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG")
_configured = False


def _configure():
    global _configured
    _configured = True
    root = logging.getLogger(_ROOT)
    if root.handlers:
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s: %(message)s"))
    root.addHandler(handler)
    root.propagate = False
    value = os.environ.get(_ENV, "")
    level = value.strip().upper() or _DEFAULT
    if level in LEVELS:
        root.setLevel(level)
        return
    root.setLevel(_DEFAULT)
    root.warning("%s=%r is not a log level; expected one of %s (any case); using %s",
                 _ENV, value, ", ".join(LEVELS), _DEFAULT)


class Logger:
    """One module's logger."""

    def __init__(self, name):
        self.name = name
        self._logger = logging.getLogger(name)

    def log(self, message, tags=None, prefix=True):
        """Write ``message`` as one INFO line, ``[tag, ...] message`` when ``tags`` are given
        and ``prefix`` is true, else the message bare. Returns None."""
        text = str(message)
        if tags and prefix:
            text = "[" + ", ".join(str(t) for t in tags) + "] " + text
        self._logger.info(text)

    def __repr__(self):
        return f"<korvantis Logger {self.name}>"


def get_logger(name):
    """Return the logger of module ``name`` (any number of times)."""
    if not _configured:
        _configure()
    return Logger(name)
