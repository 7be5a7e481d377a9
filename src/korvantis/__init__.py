"""korvantis: build reinforcement-learning agents out of skills and train them
against simulators served over gRPC.

Submodules are imported on demand; importing the package itself loads nothing
else.
"""

__version__ = "0.1.0"
