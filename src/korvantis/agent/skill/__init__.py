"""Skills and selector skills. Offers ``Skill`` (resolved on first access)."""

__all__ = ["Skill"]


def __getattr__(name):
    if name == "Skill":
        from korvantis.agent.skill.skill import Skill

        return Skill
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
