"""Agents, skills and scenarios.

Offers ``Skill`` and ``Abilitykind``. They are resolved on first access, so that
importing a subpackage (``korvantis.agent.scenario``) does not load the skill
modules.
"""

__all__ = ["Skill", "Abilitykind"]


def __getattr__(name):
    if name == "Skill":
        from korvantis.agent.skill.skill import Skill

        return Skill
    if name == "Abilitykind":
        from korvantis.agent.skill.abilitykind import Abilitykind

        return Abilitykind
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
