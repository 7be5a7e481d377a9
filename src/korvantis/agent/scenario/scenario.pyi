# Type stubs of korvantis.agent.scenario.scenario, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.scenario.choicecase import Choicecase as Choicecase
from korvantis.agent.scenario.pincase import Pincase as Pincase
from korvantis.agent.scenario.rangecase import Rangecase as Rangecase
from korvantis.utils.telemetry import Client
from typing import Any
from typing import Dict
from typing import Mapping
from typing import Optional
from typing import Union
import gymnasium.spaces as spaces
import korvantis.proto.korvantis.v1.main_pb2 as api_v1
import uuid

telemetry: Client

class Scenario:
    """A keyed set of scenario entries (`Rangecase`, `Choicecase`, `Pincase`) with a noise level
    and a reward threshold: declared from a mapping, sampled into concrete values, compared,
    and read back from the JSON rendering of the message that carries it.

    Scenario(input_dict, noise=0.0, reward_threshold=1) gives it a new `id` (a uuid4), builds
    `state` from the declarations of `input_dict` (see `construct_gym_space`), keeps `noise`,
    the deviation of the jitter that sampling adds to every range entry, and
    `reward_threshold`, and sends the telemetry event "scenario_created". It is equal to
    `other` when every key of its own `state` is in `other.state` with an equal entry (only
    its own keys are tested; `id`, `noise` and `reward_threshold` are not compared); not
    hashable."""
    id: uuid.UUID
    state: Dict[str, Optional[Union[Rangecase, Choicecase, Pincase]]]
    noise: float
    reward_threshold: float
    def __init__(self, input_dict: Mapping[str, Any], noise: float = 0.0, reward_threshold: float = 1) -> None: ...
    def construct_gym_space(self, input_dict: Mapping[str, Any]) -> None:
        """Replace `state` with the entries declared by `input_dict`'s items, in order, and return
        None. A list of two items gives a `Rangecase` from the first to the second (noise 0.0),
        a list of any other length a `Choicecase` of its first item, a text, an int (a bool
        too) or a float a `Pincase`, an entry object itself; any other value is left out.
        Raises Exception "Space declaration is backwards! Please order values from least to
        greatest" for a range whose first item is the greater, Exception "Multiple definitions
        for keyed entry" for a key given twice, and what an entry's constructor raises
        (IndexError for an empty list); `state` is then unchanged."""
    def sample(self) -> Dict[str, Any]:
        """Return a new dictionary from every key of `state`, in order, to a value drawn for it
        by `sample_sub_space`."""
    def sample_sub_space(self, key: str) -> Any:
        """Return one value drawn for the entry under `key`: for a `Rangecase`, its sample plus a
        draw of numpy's global `np.random.normal(0, noise)` with this scenario's `noise` (a
        one-element float32 array, not clipped); for a `Choicecase` or a `Pincase`, its sample;
        anything else stored there (None from a read-back) as it is. Raises KeyError for a key
        not in `state`."""
    def items(self) -> Dict[str, Any]:
        """Print one sample, one line per key (the key and the value separated by a blank), and
        return another sample, drawn after it."""
    def get_reward_threshold(self) -> float:
        """Return `reward_threshold`, the reward level against which a skill's curriculum tests
        convergence on this scenario."""
    def __eq__(self, other: object) -> bool: ...
    def to_json(self) -> Dict[str, Any]:
        """Return a new dictionary from every key of `state`, in order, to its entry's dictionary
        form (`to_dict`); an entry that is None stays None."""
    @staticmethod
    def process_value(value: Any) -> Optional[Union[spaces.Box, str]]:
        """Return the gymnasium space of one declaration `value`: for a list, a `Box` of shape (1,)
        from its first item to its second (a list of exactly two items) or to its first again;
        for a text, the text itself; for an int or a float, a `Box` of shape (1,) from the
        value to the value; for anything else, None. Raises Exception "Space declaration is
        backwards! Please order values from least to greatest" when the first item is the
        greater, IndexError for an empty list, and gymnasium's error for a bool (handed to
        `Box` as an int would be, and refused there)."""
    @staticmethod
    def from_json(json_file: str) -> Scenario:
        """Return a new `Scenario` read from `json_file`, the JSON text (not a file name) of a
        message with a field `scenario`: one entry per member of its "spaces", in the order of
        the text, made by `Scenario.from_dict` (None for a space of another kind). It has a new
        `id`, noise 0.0 and reward threshold 1; its "scenario_created" event is sent before the
        text is read. Raises the json module's error for text that is not JSON, and KeyError
        when "scenario" or "spaces" is missing (as for a scenario without entries)."""
    @staticmethod
    def from_proto(proto: Union[api_v1.SetScenarioRequest, api_v1.GetScenarioResponse]) -> Scenario:
        """Return a new `Scenario` read from `proto`, a message with a field `scenario` (a
        `SetScenarioRequest` or a `GetScenarioResponse`, not a bare `Scenario` message): its
        rendering by protobuf's `MessageToJson`, read by `Scenario.from_json`, which raises
        what it raises (KeyError for a scenario without entries)."""
    @staticmethod
    def from_dict(value: Mapping[str, Any]) -> Optional[Union[Rangecase, Choicecase, Pincase]]:
        """Return the entry of `value`, the JSON object of one space: for "box", a `Rangecase`
        from the first of its "low" and of its "high" values (noise 0.0); for "constant", a
        `Pincase` of the first member of the constant (None for an empty constant); for
        "discrete", a `Choicecase` of its "n"; for any other kind, None. Raises KeyError for a
        box bound without its "values", IndexError for an empty one, and the entry's TypeError
        for a bound or an "n" rendered as text."""
