# Type stubs of korvantis.grpc.client.simlink, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.scenario.scenario import Scenario
from korvantis.utils.keybag import Keybag as Keybag
from korvantis.utils.logger import Logger
from typing import Any
from typing import Callable
from typing import Dict
from typing import List
from typing import Mapping
from typing import Optional
from typing import Tuple
from typing import Union
import grpc
import gymnasium as gym
import korvantis.proto.korvantis.v1.main_pb2 as api_v1
import korvantis.proto.korvantis.v1.main_pb2_grpc as api_service_v1

logger: Logger

def handle_grpc_errors(func: Callable[..., Any]) -> Callable[..., Any]:
    """Wrap `func` so that a failure is logged (tag "grpc") and None returned; the wrapper takes positional arguments only."""

class Simlink:
    """The training side's client of a served simulator: `init` connects and has the host make
    the environment, then `reset` and `step` run episodes; `state`, the spaces, action
    sampling, scenarios and rendering besides. Made from `runId`, `simId`, `envId` (an id
    of the host's gymnasium), `address` ("host:port") and `env_config_korvantis`, whose
    "reward_func" computes each step's reward from the observation, on the client.
    Every operation but the constructor takes positional arguments only (a keyword raises
    TypeError) and reports a failure only in the log (tag "grpc": a gRPC error as its
    status code and details, any other as its text), returning None instead of raising."""
    runId: str
    simId: str
    envId: str
    address: str
    reward_func: Optional[Callable[[Any], Any]]
    render_mode: Optional[str]
    stop: bool
    env_config_korvantis: Mapping[str, Any]
    channel: grpc.Channel
    client: api_service_v1.KorvantisStub
    spec: Keybag
    action_space: Union[gym.Space[Any], Any]
    observation_space: Union[gym.Space[Any], Any]
    metadata: Dict[str, List[str]]
    def __init__(self, runId: str, simId: str, envId: str, address: str, env_config_korvantis: Mapping[str, Any]) -> None: ...
    def init(self, /) -> None:
        """Connect to `address`, have the host make the environment `envId`, then fetch the action
        space and the observation space; returns None. Sets `channel`, `client`, `spec` (a
        `Keybag` of the environment spec), `action_space` and `observation_space` (None when
        its fetch failed, which is logged). On failure it logs the error (tag "grpc") and
        returns None, leaving unset what it had not reached: reading those attributes raises
        AttributeError."""
    def _observation_space_info(self, /) -> Union[gym.Space[Any], Any]: ...
    def observation_space_info(self, /) -> Union[gym.Space[Any], Any]:
        """Return the observation space that `init` fetched (no call). On failure (before `init`)
        it logs the error (tag "grpc") and returns None."""
    def _action_space_info(self, /) -> Union[gym.Space[Any], Any]: ...
    def action_space_info(self, /) -> Union[gym.Space[Any], Any]:
        """Return the action space that `init` fetched (no call). On failure (before `init`) it
        logs the error (tag "grpc") and returns None."""
    def reset(self, /) -> Union[Tuple[Any, Dict[str, Any]], Any]:
        """Start an episode on the host and return (observation, info), decoded. No seed is sent.
        On failure it logs the error (tag "grpc") and returns None."""
    def state(self, /) -> Union[Tuple[Any, Any, Optional[float], Any, Any], Any]:
        """Return the host's record of its latest transition, (s, a, r, s_next, a_next): `r` is the
        simulator's own reward of the latest step (None when no step has followed the latest
        reset), `s_next` and `a_next` that step's observation and action, `s` and `a` those of
        the step before it. On failure it logs the error (tag "grpc") and returns None."""
    def action_space_sample(self, /) -> Union[List[Any], Any]:
        """Return a list of the action samples that the host draws (one against `Relaygate`),
        decoded. On failure it logs the error (tag "grpc") and returns None."""
    def step(self, action: Any, /) -> Union[Tuple[Any, Any, bool, bool, Dict[str, Any]], Any]:
        """Send `action` (encoded) on a new Step stream and return (observation, reward,
        terminated, truncated, info) from its first response. The reward is
        `reward_func(observation)`, computed here: the simulator's reward is not read (`state`
        gives it). Returns None when the stream brings no response. On failure it logs the
        error (tag "grpc") and returns None: without a `reward_func` that is every step,
        after the host has stepped ("'NoneType' object is not callable"), and so is a step
        whose observation or info the host cannot write (a numpy float32, say) or this client
        cannot read (nested too deep)."""
    def close(self, /) -> None:
        """Ask the simulator to close its environment and return None; the channel stays open and
        later calls still reach the host. On failure it logs the error (tag "grpc") and
        returns None."""
    def set_scenario(self, scenario: Scenario, /) -> None:
        """Send the `Scenario` object `scenario` (encoded) to the simulator and return None. On
        failure (a value that is no `Scenario` among them) it logs the error (tag "grpc") and
        returns None."""
    def get_scenario(self, /) -> Union[api_v1.GetScenarioResponse, Any]:
        """Return the simulator's scenario as the `GetScenarioResponse` message, undecoded:
        `Scenario.from_proto` reads it back. On failure it logs the error (tag "grpc") and
        returns None."""
    def set_render_mode(self, render_mode: Optional[str], /) -> Union[api_v1.SetRenderModeResponse, Any]:
        """Store `render_mode` as the attribute `render_mode`, send it to the simulator and return
        the `SetRenderModeResponse`. On failure it logs the error (tag "grpc") and returns
        None; the attribute is set all the same."""
    def get_render_mode(self, /) -> Optional[str]:
        """Return the simulator's render mode, decoded. On failure it logs the error (tag
        "grpc") and returns None."""
    def get_render(self, /) -> Any:
        """Return the simulator's rendered frame, decoded (None when it renders nothing). On
        failure it logs the error (tag "grpc") and returns None."""
