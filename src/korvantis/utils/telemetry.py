"""Telemetry for korvantis.

``create(name)`` returns a :class:`Client`. ``track(event, properties)``
records the event in memory (``client.events``, a list of ``(event,
properties)`` pairs) and writes it to the debug log; ``set_user_id(user_id)``
sets the identity recorded with later events. Nothing is sent anywhere.
"""

import logging


class Client:
    """One module's telemetry client."""

    def __init__(self, name):
        self.name = name
        self.user_id = None
        self.events = []
        self._logger = logging.getLogger(name)

    def track(self, event, properties):
        self.events.append((event, properties))
        self._logger.debug("telemetry %s %r (user %s)", event, properties, self.user_id)

    def set_user_id(self, user_id):
        self.user_id = user_id


def create(name):
    """Return a telemetry client for module ``name``."""
    return Client(name)
