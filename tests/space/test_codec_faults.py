"""Expected failures: behaviours of the codec that differ from what it is
meant to do. Each test passes once the behaviour is mended."""

from types import SimpleNamespace

import pytest

from korvantis.utils.deserializer import Deserializer
from korvantis.utils.formpacker import Formpacker
from korvantis.utils.formunpacker import Formunpacker
from korvantis.utils.serializer import Serializer


# ---------------------------------------------------------------- type texts

# The entry points test the text that str() gives for the value's type,
# computed afresh for each test. For a class whose module is "builtins" (or
# missing, or not text) that text is made from the class's __name__, so
# renaming the class changes it.
@pytest.mark.parametrize(
    "module, new_name, call, error, text",
    [
        ("builtins", "Scenario", Serializer.serialize, AttributeError, "state"),
        (None, "Spacer", Deserializer.deserialize, ValueError, "[Deserializer] Unsupported type: "),
    ],
    ids=["Serializer", "Deserializer"],
)
def test_type_text_made_from_the_class_name_is_read_afresh(module, new_name, call, error, text):
    class Plain:
        pass

    Plain.__module__ = module
    with pytest.raises(ValueError, match="Unsupported Type"):
        call(Plain())
    Plain.__name__ = new_name
    assert new_name in str(Plain)
    with pytest.raises(error) as info:
        call(Plain())
    assert text in str(info.value)  # routed by the new text


# ---------------------------------------------------------------- unpacking

class Items:
    """A mapping whose items() gives what it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


# What `for key, value in mapping.items()` raises for each bad item.
BAD_ITEMS = [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
]


@pytest.mark.parametrize(
    "call",
    [
        lambda items: Formpacker.serialize_scenario_dict(SimpleNamespace(state=Items(items))),
        lambda items: Formpacker.serialize_space_dict(SimpleNamespace(spaces=Items(items))),
        lambda items: Formunpacker.deserialize_space_dict(SimpleNamespace(spaces=Items(items))),
    ],
    ids=["scenario-writer", "dict-writer", "dict-reader"],
)
@pytest.mark.parametrize("item, error, text", BAD_ITEMS, ids=["too-many", "too-few", "not-iterable"])
def test_bad_mapping_items_fail_with_the_interpreters_error(call, item, error, text):
    with pytest.raises(error) as info:
        call([item])
    assert str(info.value) == text
