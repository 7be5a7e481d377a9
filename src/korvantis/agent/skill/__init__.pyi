# Type stubs of korvantis.agent.skill, written by tools/stubgen.py from the names it hands out.

"""Skills and selector skills. Offers ``Skill`` (resolved on first access)."""

from korvantis.agent.skill.skill import Skill as Skill

__all__ = ["Skill"]
