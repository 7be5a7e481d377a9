"""Simulator server: the simulator contract, its servicer and the record publisher."""
