"""Policies loaded from checkpoint directories.

A checkpoint directory holds ``policy.json``, one JSON object of one of two
kinds:

* ``{"kind": "constant", "action": A}``: every observation gets action ``A``.
* ``{"kind": "linear", "weights": W, "bias": b}``: the action is the index of
  the largest entry of ``W @ obs + b`` (``W`` a list of rows, one per action).

``Policy(path)`` reads ``path/policy.json``; ``compute_single_action(obs)``
returns the action for one observation.
"""

import json
import os

import numpy as np


class Policy:
    """A policy read from the checkpoint directory `path` (its ``policy.json``, of the kind
    "constant" or "linear", as the module describes).

    Raises OSError when the file cannot be read, the json module's error for text that is
    not JSON, KeyError for a missing "action" or "weights", and ValueError for a kind it
    does not know.
    """

    def __init__(self, path):
        self.path = path
        with open(os.path.join(path, "policy.json"), encoding="utf-8") as f:
            spec = json.load(f)
        self.kind = spec.get("kind")
        if self.kind == "constant":
            self.action = spec["action"]
        elif self.kind == "linear":
            self.weights = np.asarray(spec["weights"], dtype=np.float64)
            self.bias = np.asarray(spec.get("bias", np.zeros(len(self.weights))), dtype=np.float64)
        else:
            raise ValueError(f"unknown policy kind in {path}: {self.kind!r}")

    def compute_single_action(self, obs):
        """Return the action for the one observation `obs`: the constant action, or, for a
        linear policy, the index (an int) of the largest entry of ``W @ obs + b``, `obs`
        flattened. Raises numpy's ValueError for an observation that does not fit ``W``."""
        if self.kind == "constant":
            return self.action
        scores = self.weights @ np.asarray(obs, dtype=np.float64).ravel() + self.bias
        return int(np.argmax(scores))
