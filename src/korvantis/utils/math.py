"""Math helpers for the skill curriculum.

``reward_history_converged(threshold, history)`` is true when the mean of the
last ``WINDOW`` episode rewards of ``history`` (all of them when there are
fewer) reaches ``threshold``. An empty history has not converged.
"""

WINDOW = 10


def reward_history_converged(threshold, history):
    """Return whether the mean of the last ``WINDOW`` rewards of ``history`` reaches
    ``threshold``; False for an empty history."""
    recent = list(history)[-WINDOW:]
    if not recent:
        return False
    return sum(recent) / len(recent) >= threshold
