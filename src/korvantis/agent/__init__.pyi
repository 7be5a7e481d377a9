# Type stubs of korvantis.agent, written by tools/stubgen.py from the names it hands out.

"""Agents, skills and scenarios.

Offers ``Skill`` and ``Abilitykind``. They are resolved on first access, so that
importing a subpackage (``korvantis.agent.scenario``) does not load the skill
modules."""

from korvantis.agent.skill.abilitykind import Abilitykind as Abilitykind
from korvantis.agent.skill.skill import Skill as Skill

__all__ = ["Skill", "Abilitykind"]
