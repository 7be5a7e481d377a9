"""Scenarios: keyed training conditions that can be sampled and compared."""
