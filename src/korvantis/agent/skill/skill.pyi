# Type stubs of korvantis.agent.skill.skill, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.policy import Policy as Policy
from korvantis.agent.scenario.scenario import Scenario
from korvantis.utils.logger import Logger
from korvantis.utils.telemetry import Client
from typing import Any
from typing import Callable
from typing import Dict
from typing import List
from typing import Mapping
from typing import Optional

logger: Logger

telemetry: Client

class Skill:
    """One behaviour of an agent: a reward function, a curriculum of `Scenario` objects trained
    in order, the position of the scenario under training (`current_scenario_idx`), a flag
    set once the curriculum is passed (`done_training`) and a policy loaded from a training
    checkpoint (`policy`).

    Skill(skill_name, reward_func, trainable=True) gives the skill a new `id` (the text of a
    uuid4), an empty curriculum and no policy, and sends the telemetry event
    "skill_created". Reading an attribute that the skill does not have prints its name and
    gives None. Pickling copies the whole attribute mapping: no new `id`, no event."""
    id: str
    name: Any
    reward_func: Any
    scenarios: List[Scenario]
    current_scenario_idx: int
    test_scenarios: List[Dict[str, Any]]
    trainable: Any
    done_training: bool
    policy: Optional[Policy]
    policy_checkpoint_dir: Optional[str]
    logger: Any
    def __init__(self, skill_name: str, reward_func: Callable[..., Any], trainable: bool = True) -> None: ...
    def add_scenario(self, scenario: Scenario) -> None:
        """Append `scenario` to the curriculum (`scenarios`) as it is, with no test and no copy,
        and return None."""
    def get_reward_func(self) -> Any:
        """Return the reward function (`reward_func`)."""
    def create_test_scenarios(self) -> None:
        """Append five samples of each scenario, in curriculum order, to `test_scenarios` (not
        cleared first) and return None."""
    def to_dict(self) -> Dict[str, Any]:
        """Return a new dictionary form of the skill: "id", "reward_func" (the function itself),
        "scenario" (from each scenario's position 0, 1, ... to a mapping from its entry keys to
        the entries' `to_dict` forms) and "trainable". Raises AttributeError for a scenario
        whose `state` is None or holds None."""
    def from_dict(self, skill_dict: Mapping[str, Any]) -> None:
        """Take in a dictionary form as `to_dict` writes it and return None: `name` becomes its
        "id", `reward_func` its "reward_func", and the scenarios of its "scenario" are rebuilt,
        in position order, with noise 0.0 and reward threshold 1, and appended to `scenarios`.
        `id` and `trainable` keep their values. Raises KeyError when "id", "reward_func" or
        "scenario" is missing (what was set before stays set), and ValueError for an entry
        form of no known kind; `scenarios` is unchanged when a scenario cannot be rebuilt."""
    def handle_curriculum(self, train_results: Mapping[str, Any]) -> Scenario:
        """Take in one training result and return the scenario to train on next. With the episode
        rewards `train_results["hist_stats"]["episode_reward"]` not empty, log their mean,
        max, min and count (tag "curriculum_result") and, when `reward_history_converged` of
        the current scenario's reward threshold and those rewards is true and training is not
        done, move to the next scenario; with no rewards, return the current scenario at once.
        Raises KeyError for a result without those entries, TypeError for rewards that are not
        numbers, and IndexError for a skill without scenarios."""
    def get_current_scenario_reward_threshold(self) -> float:
        """Return the reward threshold (`get_reward_threshold`) of the scenario under training.
        Raises IndexError when the skill has no scenarios."""
    def move_to_next_scenario(self) -> None:
        """Advance the curriculum by one scenario, log "<id> || Moving to next scenario! <i> out of
        <n>", and return None. Past the last scenario it logs "<id> || Passed all scenarios!",
        stays on the last scenario and sets `done_training`."""
    def get_current_scenario(self) -> Scenario:
        """Return the scenario under training, `scenarios[current_scenario_idx]`. Raises
        IndexError when the skill has no scenarios."""
    def get_current_scenario_idx(self) -> int:
        """Return `current_scenario_idx`, the position of the scenario under training."""
    def is_trainable(self) -> Any:
        """Return `trainable`, whether the training runtime trains this skill."""
    def get_id(self) -> str:
        """Return the skill's `id`, the text of the uuid4 made by the constructor."""
    def get_name(self) -> Any:
        """Return the skill's `name`."""
    def is_done_training(self) -> bool:
        """Return `done_training`, True once the skill has passed its whole curriculum."""
    def compute_single_action(self, obs: Any) -> Any:
        """Return the action that the loaded policy computes for the observation `obs`, as
        `policy.compute_single_action` gives it. Raises AttributeError while no policy is
        loaded (`policy` None)."""
    def set_checkout_directory(self, directory: str) -> None:
        """Record `directory` as `policy_checkpoint_dir` and return None; the policy is not
        reloaded."""
    def load_model(self, checkpoint_dir: str) -> None:
        """Record `checkpoint_dir` as `policy_checkpoint_dir`, load `policy` as
        `Policy(checkpoint_dir + "/policies/default_policy/")` and return None. Raises
        TypeError for a directory that is not text and what `Policy` raises for a checkpoint it
        cannot read; the directory is recorded even then, and the previous policy stays."""
    def get_policy_checkpoint_dir(self) -> Optional[str]:
        """Return `policy_checkpoint_dir`, the checkpoint directory last recorded (None before
        any)."""
    def get_policy(self) -> Optional[Policy]:
        """Return `policy`, the loaded policy (None before `load_model`)."""
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Mapping[str, Any]) -> None: ...
    def __getattr__(self, item: str) -> None: ...
