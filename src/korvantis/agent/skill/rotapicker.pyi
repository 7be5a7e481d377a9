# Type stubs of korvantis.agent.skill.rotapicker, written by tools/stubgen.py from its declared signatures.

from korvantis.agent.skill.skill import Skill
import abc
import korvantis.agent.skill.skill

class Rotapicker(korvantis.agent.skill.skill.Skill, abc.ABC):
    def __init__(self, skill: Skill, children_skills, repeat: bool = True, trainable: bool = True): ...
