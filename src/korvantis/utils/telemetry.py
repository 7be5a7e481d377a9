"""Telemetry for korvantis.

``create(name)`` returns a :class:`Client`. ``track(event, properties)``
records the event in memory and writes it to the debug log;
``set_user_id(user_id)`` sets the identity recorded with later events.
Nothing is sent anywhere.

``client.events`` holds the latest :data:`MAX_EVENTS` events as ``(event,
properties)`` pairs, oldest first. They are recorded as plain data detached
from the objects they describe (see :func:`detach`): telemetry never keeps a
dropped skill's reward function or a scenario's input alive, and a process
that tracks events without end stays bounded in memory.
"""

import collections
import itertools
import logging
import uuid
from typing import Tuple

#: How many events a client keeps; older ones are dropped.
MAX_EVENTS = 1000
#: Containers deeper than this, or longer than MAX_ITEMS, are cut short.
MAX_DEPTH = 8
MAX_ITEMS = 100
#: Longest text kept for an object recorded by its repr.
MAX_TEXT = 200

# Immutable values that refer to no other object, recorded as they are.
_PLAIN: Tuple[type, ...] = (type(None), bool, int, float, complex, str, bytes, uuid.UUID)


def _text(value):
    try:
        text = repr(value)
    except Exception:
        text = "<%s object>" % type(value).__qualname__
    if type(text) is not str:
        text = "<%s object>" % type(value).__qualname__
    return text if len(text) <= MAX_TEXT else text[:MAX_TEXT - 3] + "..."


def detach(value, depth=0):
    """A plain-data copy of ``value``: exact ``None``, bool, number, text,
    bytes and UUID values as they are; dicts, lists and tuples copied, at most
    :data:`MAX_ITEMS` entries and :data:`MAX_DEPTH` levels (the rest marked
    "..."); any other object (a function, a space, an array) by its repr, cut
    at :data:`MAX_TEXT` characters."""
    kind = type(value)
    if kind in _PLAIN:
        return value
    if kind in (dict, list, tuple):
        if depth >= MAX_DEPTH:
            return "..."
        if kind is dict:
            # A snapshot first: a repr made below may change the container.
            pairs = list(itertools.islice(value.items(), MAX_ITEMS))
            out = {detach(key, depth + 1): detach(item, depth + 1) for key, item in pairs}
            if len(value) > MAX_ITEMS:
                out["..."] = "..."
            return out
        items = [detach(item, depth + 1) for item in list(itertools.islice(value, MAX_ITEMS))]
        if len(value) > MAX_ITEMS:
            items.append("...")
        return items if kind is list else tuple(items)
    return _text(value)


class Client:
    """One module's telemetry client."""

    def __init__(self, name):
        self.name = name
        self.user_id = None
        self.events = collections.deque(maxlen=MAX_EVENTS)
        self._logger = logging.getLogger(name)

    def track(self, event, properties):
        """Record the event ``event`` with its ``properties`` (detached, see :func:`detach`) in
        ``events`` and in the debug log; nothing is sent. Returns None."""
        record = (detach(event), detach(properties))
        self.events.append(record)
        self._logger.debug("telemetry %s %r (user %s)", record[0], record[1], self.user_id)

    def set_user_id(self, user_id):
        """Set the user identity recorded with later events (detached). Returns None."""
        self.user_id = detach(user_id)


def create(name):
    """Return a telemetry client for module ``name``."""
    return Client(name)
