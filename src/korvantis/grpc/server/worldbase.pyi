# Type stubs of korvantis.grpc.server.worldbase, written by tools/stubgen.py from its declared signatures.

from gymnasium.envs.registration import EnvSpec as EnvSpec
from korvantis.agent.scenario.scenario import Scenario
from typing import Any
from typing import Dict
from typing import Optional
from typing import SupportsFloat
from typing import Tuple
import abc
import gymnasium as gym
import korvantis.proto.korvantis.v1.main_pb2 as api_v1

class Worldbase(abc.ABC):
    """The contract of a simulator served by `Relaygate`: an abstract base class whose twelve
    operations a subclass overrides (all are abstract, so neither it nor a subclass that
    leaves one out can be instantiated: TypeError). The servicer makes one instance, with no
    arguments, and calls each operation by position on gRPC worker threads, several at once
    when calls overlap; what an operation raises fails that call. The base bodies do
    nothing and return None."""
    @abc.abstractmethod
    def Make(self, env_id: str) -> EnvSpec:
        """Create the environment named `env_id` and return its spec (a gymnasium `EnvSpec`), which
        the client reads back as a dict. The base body raises TypeError unless `env_id` is
        exactly a str."""
    @abc.abstractmethod
    def ObservationSpaceInfo(self) -> gym.Space:
        """Return the observation space (a gymnasium space)."""
    @abc.abstractmethod
    def ActionSpaceInfo(self) -> gym.Space:
        """Return the action space (a gymnasium space)."""
    @abc.abstractmethod
    def ActionSpaceSample(self) -> Any:
        """Return one sample of the action space."""
    @abc.abstractmethod
    def Reset(self) -> Tuple[Any, Dict[str, Any]]:
        """Start an episode and return exactly two values: the first observation and the info
        dict (text keys). Both must be values the wire carries: a numpy scalar other than
        int32, int64, float64, `str_` or `bytes_` (a float32, a `bool_`) or an int beyond 32
        bits, alone or in a tuple or dict, fails the call after this operation ran (the client
        logs the writer's ValueError and gets None); return `float(x)`, `int(x)`, `bool(x)`
        instead. A list arrives as the numpy array of it (`[1, 'a']` as text)."""
    @abc.abstractmethod
    def Step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        """Apply `action` (decoded from the request) and return exactly five values: observation,
        reward (a number), terminated and truncated (bools) and the info dict (text keys).
        The observation and the info must be values the wire carries, as for `Reset`: a
        numpy float32 in the info fails the call after the step. A client's `Simlink.step`
        computes its own reward and never reads this one (`Simlink.state` does); put the
        reward into `info` (`float(reward)`) for the client to get it with every step."""
    @abc.abstractmethod
    def Close(self) -> object:
        """Close the environment; the result is ignored, and later calls reach this instance."""
    @abc.abstractmethod
    def SetScenario(self, scenario: api_v1.SetScenarioRequest) -> object:
        """Take a scenario: `scenario` is the `SetScenarioRequest` message itself, from which
        `Scenario.from_proto` rebuilds the scenario object. The result is ignored."""
    @abc.abstractmethod
    def GetScenario(self) -> Scenario:
        """Return the current scenario object (a `Scenario`), which the servicer serializes."""
    @abc.abstractmethod
    def SetRenderMode(self, render_mode: str) -> object:
        """Set the render mode to `render_mode` (the request's text, as sent); the result is
        ignored."""
    @abc.abstractmethod
    def GetRenderMode(self) -> Optional[str]:
        """Return the current render mode (None for none)."""
    @abc.abstractmethod
    def GetRender(self) -> Any:
        """Return the rendered frame: a value the codec carries (a numpy array, say), or None."""
