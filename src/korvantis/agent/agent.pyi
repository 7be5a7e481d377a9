# Type stubs of korvantis.agent.agent, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.skill import Skill as Skill
from korvantis.trainhost import Trainhost
from korvantis.utils.logger import Logger
from korvantis.utils.telemetry import Client
from typing import Any
from typing import Dict
from typing import Iterable
from typing import List
import networkx as nx
import uuid

logger: Logger

telemetry: Client

class Agent:
    """The directed graph of an agent's skills, built and trained through a training runtime:
    every node is what the runtime's `create_actor` returns, every trainer comes from its
    `create_trainer` and every demonstration from its `create_demo`.

    Agent(runtime, config) keeps `runtime` and `config` (handed unchanged to the runtime),
    starts an empty `graph` (a networkx `DiGraph`) and `skill_training_order`, gives the agent
    an `id` (a uuid4) and sends the telemetry event "agent_created". Raises TypeError
    "Argument 'config' has incorrect type (expected dict, got ...)" for a `config` that is
    not exactly a dict."""
    id: uuid.UUID
    runtime: Trainhost
    config: Dict[str, Any]
    graph: nx.DiGraph
    skill_training_order: List[List[Any]]
    server: None
    client: None
    def __init__(self, runtime: Trainhost, config: dict) -> None: ...
    def add_skill(self, skill: Skill) -> None:
        """Add a node for `skill` to the graph and return None: the runtime's
        `create_actor(Skill, skill.get_id(), skill.get_reward_func(), skill.is_trainable())`
        makes it, and it receives each of the skill's scenarios through `add_scenario`; the
        skill object itself does not enter the graph. Raises networkx's error once `train` has
        frozen the graph, and what the runtime or the skill raises."""
    def add_edge(self, parent_skill: Skill, child_skill: Skill) -> None:
        """Add an edge from `parent_skill` to `child_skill` to the graph and return None; either
        one that is not in the graph yet becomes a node. Raises networkx's error once `train`
        has frozen the graph."""
    def add_selector_skill(self, parent_skill: Skill, children_skills: Iterable[Skill], fixed_order: bool = False, repeat: bool = False) -> None:
        """Add a selector node for `parent_skill` over `children_skills` and return None: the
        runtime's `create_actor(cls, parent_skill, children_skills, repeat)` makes it, `cls`
        being `Rotapicker` when `fixed_order` is true, else `Freepicker`; it receives the
        parent's scenarios, joins the graph, and gets an edge to every node whose `get_id`
        equals a child's. Raises Exception "Couldn't find child skill `<id>`, did you make
        sure to add it with agent.add_skill?" for a child that matches no node (what was added
        before stays), networkx's error once `train` has frozen the graph, and what the runtime
        raises."""
    def train(self, train_iters: int = 1000) -> None:
        """Train every node of the training order through the runtime and return None. Sends
        "agent_train_started", freezes the graph for good, logs "Start training!", runs
        `validate_graph` and ignores its answer (a graph that fails it trains all the same, with
        no error and no log line about it), runs `generate_training_order`, then, batch after
        batch, asks the runtime's `create_trainer(node, config)` for a trainer
        (with `type=Abilitykind.SELECTOR` for a node with descendants) and calls its
        `train(train_iters)`; at the end it sends "agent_train_done" and logs "Training
        done!". Raises networkx's error for a graph without nodes; an error of the runtime or
        of a trainer stops the training there."""
    def generate_training_order(self) -> None:
        """Rebuild `skill_training_order`, bottom-up batches of graph nodes, and return None: each
        batch holds, in graph order, the trainable nodes whose trainable descendants all sit in
        earlier batches, and the order so far is logged after each batch. A node that is not
        trainable is never ordered; nor is a trainable node on a cycle with another trainable
        node, nor any trainable node above one."""
    def validate_graph(self) -> bool:
        """Return True when the graph is weakly connected, no node has exactly one successor, it
        has one edge fewer than nodes, and every trainable node is in `skill_training_order` as
        it stands; otherwise False. Changes nothing. The order is built by
        `generate_training_order`, which `train` runs after this check, so the answer means
        something only after `generate_training_order` or a `train`: before either, it is
        False whenever a node is trainable. Raises networkx's error for a graph without nodes."""
    def demo_all_skills(self, save_directory: str = '~/videos') -> None:
        """Run a demonstration of every graph node, in the order the nodes were added, and return
        None: the runtime's `create_demo(node, config)` makes it, and its `demo` is called with
        `save_directory + "/" + str(node.get_id())`, joined as text ("~" is not expanded and
        no directory is made)."""
