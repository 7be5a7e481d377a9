# Type stubs of korvantis.agent.agent, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.skill import Skill as Skill
from korvantis.trainhost import Trainhost as Trainhost
from typing import Any
from typing import Dict
from typing import Iterable
from typing import List
import networkx as nx
import uuid

class Agent:
    id: uuid.UUID
    runtime: Trainhost
    config: Dict[str, Any]
    graph: nx.DiGraph
    skill_training_order: List[List[Any]]
    server: None
    client: None
    def __init__(self, runtime: Trainhost, config: dict) -> None: ...
    def add_skill(self, skill: Skill) -> None: ...
    def add_edge(self, parent_skill: Skill, child_skill: Skill) -> None: ...
    def add_selector_skill(self, parent_skill: Skill, children_skills: Iterable[Skill], fixed_order: bool = False, repeat: bool = False) -> None: ...
    def train(self, train_iters: int = 1000) -> None: ...
    def generate_training_order(self) -> List[List[Any]]: ...
    def validate_graph(self) -> bool: ...
    def demo_all_skills(self, save_directory: str = '~/videos') -> None: ...
