# Type stubs of korvantis.agent.skill.freepicker, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.skill import Skill
import abc
import korvantis.agent.skill.skill

class Freepicker(korvantis.agent.skill.skill.Skill, abc.ABC):
    def __init__(self, skill: Skill, children_skills, repeat=False): ...
    def policy_mapping_fn(self, episode, worker): ...
