"""Reference simulators served through ``korvantis.serve``."""
