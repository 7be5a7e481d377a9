"""Gymworld: a gymnasium environment served as a korvantis simulator.

Serve it with::

    python -m korvantis.serve --sim korvantis.examples.gymworld:Gymworld

``Make`` creates the environment named by its id (``CartPole-v1`` for an empty
id) and returns its spec. ``Reset`` and ``Step`` forward to the environment;
``Reset`` or ``Step`` before any ``Make`` work on ``CartPole-v1``.

Render modes: ``SetRenderMode`` accepts a mode the environment lists in its
metadata (or an empty mode, meaning none) and switches the running environment
to it without starting a new episode. ``GetRender`` returns what the
environment renders; with no render mode set it returns None. A mode is tried
once when it is set, and whenever ``Make`` builds an environment with it: one
whose rendering needs a package that is missing is refused there with a
ValueError naming the mode and the package (rendering CartPole needs pygame,
which korvantis does not install), rather than accepted and then failing
every ``Reset`` and ``Step`` ("human") or every ``GetRender``.

Scenarios: ``SetScenario`` keeps the request it was given; ``GetScenario``
returns the ``Scenario`` read back from it (an empty scenario before any
``SetScenario``).

Environment ids: only ids of registered environments are made. An id of the
form ``module:Env`` makes gymnasium import ``module`` first, which runs that
module's import-time code on the host for whichever client sent the id; such
an id is refused with a ValueError before anything is imported, unless the
environment variable ``KORVANTIS_ALLOW_MODULE_ENV_IDS`` is ``1`` when the
simulator is constructed (``python -m korvantis.serve --allow-module-env-ids``
sets it).

Calls can arrive on several gRPC worker threads at once; one lock keeps them
from interleaving inside the environment.
"""

import os
import threading

import gymnasium as gym

from korvantis.grpc.server.worldbase import Worldbase

DEFAULT_ENV_ID = "CartPole-v1"
# "1": ids of the form module:Env are made (importing `module`); else refused.
ALLOW_MODULE_ENV_IDS = "KORVANTIS_ALLOW_MODULE_ENV_IDS"


def _check_env_id(env_id, allow_module_env_ids):
    """Refuse an id that names a module to import unless that is allowed."""
    module, sep, _ = env_id.partition(":")
    if sep and not allow_module_env_ids:
        raise ValueError(
            f"environment id {env_id!r} names a module to import ({module!r}); this host makes "
            f"registered environment ids only (start it with --allow-module-env-ids to allow "
            f"module:Env ids)"
        )


def _check_render_mode(env, env_id, mode):
    """Refuse `mode` when `env` cannot render in it here.

    The environment itself is asked to render once (past the wrappers, which
    refuse a render before the first reset); a package that its rendering
    needs and that is missing makes the mode unusable.
    """
    if mode is None:
        return
    try:
        env.unwrapped.render()
    except gym.error.DependencyNotInstalled as exc:
        raise ValueError(
            f"render mode {mode!r} cannot be served by {env_id}: "
            f"a package it needs is missing ({exc})"
        ) from exc


class Gymworld(Worldbase):
    """A gymnasium environment behind the simulator contract."""

    def __init__(self):
        self._lock = threading.RLock()
        self.env = None
        self.env_id = None
        self.render_mode = None
        self.scenario = None
        self.allow_module_env_ids = os.environ.get(ALLOW_MODULE_ENV_IDS) == "1"

    # -- environment -------------------------------------------------------

    def _env(self):
        if self.env is None:
            self._make(DEFAULT_ENV_ID)
        return self.env

    def _make(self, env_id):
        env = gym.make(env_id, render_mode=self.render_mode)
        try:
            _check_render_mode(env, env_id, self.render_mode)
        except BaseException:
            env.close()
            raise
        if self.env is not None:
            self.env.close()
        self.env = env
        self.env_id = env_id
        return env

    def Make(self, env_id):
        """Make the environment ``env_id`` (``CartPole-v1`` for an empty id), closing the one
        before, and return its spec. Raises TypeError for an ``env_id`` that is not exactly a
        str, ValueError for a ``module:Env`` id unless allowed or a render mode the
        environment cannot serve, and gymnasium's error for an id it does not register."""
        super().Make(env_id)  # env_id must be exactly a str
        _check_env_id(env_id, self.allow_module_env_ids)
        with self._lock:
            return self._make(env_id or DEFAULT_ENV_ID).spec

    def ObservationSpaceInfo(self):
        """Return the environment's observation space."""
        with self._lock:
            return self._env().observation_space

    def ActionSpaceInfo(self):
        """Return the environment's action space."""
        with self._lock:
            return self._env().action_space

    def ActionSpaceSample(self):
        """Return one sample of the environment's action space."""
        with self._lock:
            return self._env().action_space.sample()

    def Reset(self):
        """Reset the environment (without a seed) and return (observation, info)."""
        with self._lock:
            observation, info = self._env().reset()
            return observation, info

    def Step(self, action):
        """Step the environment with ``action`` and return (observation, reward, terminated,
        truncated, info) as the environment gives them; its errors are raised."""
        with self._lock:
            observation, reward, terminated, truncated, info = self._env().step(action)
            return observation, reward, terminated, truncated, info

    def Close(self):
        """Close the environment, if one was made; later calls use it until the next ``Make``."""
        with self._lock:
            if self.env is not None:
                self.env.close()

    # -- scenario ----------------------------------------------------------

    def SetScenario(self, scenario):
        """Keep ``scenario``, the ``SetScenarioRequest`` message; the environment is unchanged."""
        self.scenario = scenario

    def GetScenario(self):
        """Return the ``Scenario`` read back from the kept request (an empty one before any)."""
        from korvantis.agent.scenario.scenario import Scenario

        if self.scenario is None:
            return Scenario({})
        return Scenario.from_proto(self.scenario)

    # -- rendering ---------------------------------------------------------

    def SetRenderMode(self, render_mode):
        """Switch the running environment to ``render_mode`` (empty: none), without a new
        episode. Raises ValueError for a mode the environment does not list or cannot
        serve here (a package its rendering needs is missing); the mode is then unchanged."""
        mode = render_mode or None
        with self._lock:
            env = self._env()
            supported = list(env.metadata.get("render_modes", []))
            if mode is not None and mode not in supported:
                raise ValueError(
                    f"render mode {mode!r} is not supported by {self.env_id} "
                    f"(supported: {', '.join(supported) or 'none'})"
                )
            previous = env.unwrapped.render_mode
            env.unwrapped.render_mode = mode
            try:
                _check_render_mode(env, self.env_id, mode)
            except BaseException:
                env.unwrapped.render_mode = previous
                raise
            self.render_mode = mode

    def GetRenderMode(self):
        """Return the render mode set last (None for none)."""
        return self.render_mode

    def GetRender(self):
        """Return the environment's render (None with no render mode set)."""
        with self._lock:
            if self.render_mode is None:
                return None
            return self._env().render()
