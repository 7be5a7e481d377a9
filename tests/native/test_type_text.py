"""The entry points route by the text of the value's type, read afresh: a
remembered answer never outlives a change of that text."""

import pytest

from korvantis.utils.deserializer import Deserializer
from korvantis.utils.serializer import Serializer


def plain_class(module):
    """A class whose __module__ is `module` ("absent": none in its namespace)."""
    if module == "absent":
        ns = {"__builtins__": __builtins__}
        exec("cls = type('Plain', (), {})", ns)  # no __name__ global to take it from
        cls = ns["cls"]
        assert "__module__" not in cls.__dict__
        return cls
    return type("Plain", (), {"__module__": module})


def serializer_route(value):
    try:
        Serializer.serialize(value)
    except AttributeError as e:
        assert "state" in str(e)
        return "form"  # the space writer's scenario conversion
    except ValueError as e:
        assert "[Serializer] Unsupported Type" in str(e)
        return "value"
    raise AssertionError("no route")


def deserializer_route(value):
    with pytest.raises(ValueError) as info:
        Deserializer.deserialize(value)
    return "form" if "Unsupported type" in str(info.value) else "row 5"


# How each change is made, and the texts before and after it.
CHANGES = {
    # text from __name__ (tp_name): __module__ "builtins", absent or not text
    "rename, module builtins": ("builtins", lambda c, n: setattr(c, "__name__", n)),
    "rename, module absent": ("absent", lambda c, n: setattr(c, "__name__", n)),
    "rename, module not text": (5, lambda c, n: setattr(c, "__name__", n)),
    # text from __module__ and __qualname__
    "requalify": ("tests.here", lambda c, n: setattr(c, "__qualname__", n)),
    "move": ("tests.here", lambda c, n: setattr(c, "__module__", n + ".x")),
    "move into builtins": ("tests.here", lambda c, n: (setattr(c, "__name__", n),
                                                       setattr(c, "__module__", "builtins"))),
}


@pytest.mark.parametrize("module, change", CHANGES.values(), ids=list(CHANGES))
@pytest.mark.parametrize("route, needle", [(serializer_route, "Scenario"),
                                           (deserializer_route, "Space")],
                         ids=["Serializer", "Deserializer"])
def test_route_follows_the_type_text(module, change, route, needle):
    cls = plain_class(module)
    value = cls()
    first = route(value)
    for _ in range(2):  # the second time from what was remembered
        assert route(value) == first
    change(cls, needle)
    assert needle in str(cls)
    assert route(value) == "form"
    change(cls, "Other")
    assert needle not in str(cls)
    assert route(value) == first


def test_route_follows_a_class_change_of_the_value():
    scenario_like = type("Scenario", (), {"__module__": "builtins"})
    plain = type("Plain", (), {"__module__": "builtins"})
    value = plain()
    assert serializer_route(value) == "value"
    value.__class__ = scenario_like
    assert serializer_route(value) == "form"
