"""Keybag: a dict whose attribute reads and stores map to its items."""

import pickle
import sys

import pytest

from korvantis.utils.keybag import Keybag


def test_is_a_dict_subclass_named_after_its_module():
    assert issubclass(Keybag, dict)
    assert str(Keybag) == "<class 'korvantis.utils.keybag.Keybag'>"
    assert Keybag(a=1) == {"a": 1}
    assert Keybag([("a", 1)]) == dict(a=1)


def test_key_reads_as_attribute():
    bag = Keybag({"id": "CartPole-v1", "max_episode_steps": 500})
    assert bag.id == "CartPole-v1"
    assert bag.max_episode_steps == 500


@pytest.mark.parametrize("read", [
    lambda bag: bag.missing,
    lambda bag: getattr(bag, "missing", None),
    lambda bag: hasattr(bag, "missing"),
])
def test_name_that_is_no_key_raises_key_error(read):
    with pytest.raises(KeyError):
        read(Keybag({"id": 1}))


def test_attribute_store_is_an_item_store():
    bag = Keybag()
    bag.alpha = 3
    assert bag["alpha"] == 3
    assert "alpha" not in vars(bag)  # instances keep no attributes of their own


def test_dict_methods_win_over_keys():
    bag = Keybag({"items": 1})
    assert callable(bag.items)
    assert bag["items"] == 1
    bag.keys = "stored"
    assert bag["keys"] == "stored"
    assert list(bag.keys()) == ["items", "keys"]


def test_attribute_deletion_is_not_mapped():
    bag = Keybag({"id": 1})
    with pytest.raises(AttributeError):
        del bag.id
    assert bag == {"id": 1}


def test_nested_values_stay_plain():
    bag = Keybag({"kwargs": {"render_mode": None}})
    assert type(bag.kwargs) is dict
    with pytest.raises(AttributeError):
        bag.kwargs.render_mode


def test_copy_is_a_plain_dict():
    assert type(Keybag({"id": 1}).copy()) is dict


@pytest.mark.skipif(sys.version_info < (3, 11), reason="before Python 3.11 pickle looks up "
                    "__getstate__ on the instance, and a missing key raises KeyError there")
def test_pickling_keeps_the_items():
    bag = Keybag({"id": 1})
    back = pickle.loads(pickle.dumps(bag))
    assert type(back) is Keybag and back == bag and back.id == 1
