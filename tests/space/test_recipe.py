"""The environment-spec codec: Recipepacker and Recipeunpacker."""

import gymnasium
import pytest
from gymnasium.envs.registration import EnvSpec

from korvantis.proto.korvantis.v1 import main_pb2 as proto
from korvantis.utils import recipepacker, recipeunpacker
from korvantis.utils.deserializer import Deserializer
from korvantis.utils.recipepacker import Recipepacker
from korvantis.utils.recipeunpacker import Recipeunpacker
from korvantis.utils.serializer import Serializer
from korvantis.utils.valuepacker import Valuepacker

KEYS = [
    "id",
    "entry_point",
    "reward_threshold",
    "nondeterministic",
    "max_episode_steps",
    "order_enforce",
    "autoreset",
    "disable_env_checker",
    "apply_api_compatibility",
    "kwargs",
]


def test_module_globals():
    assert [n for n in vars(recipepacker) if not n.startswith("__")] == ["Valuepacker", "EnvSpec", "Recipepacker"]
    assert recipepacker.EnvSpec is EnvSpec and recipepacker.Valuepacker is Valuepacker
    assert [n for n in vars(recipeunpacker) if not n.startswith("__")] == ["Recipeunpacker"]


@pytest.mark.parametrize(
    "spec",
    [gymnasium.spec("CartPole-v1"), gymnasium.make("CartPole-v1").spec],
    ids=["registered", "made"],
)
def test_registered_spec_becomes_a_plain_dict_of_the_ten_keys(spec, spec_mapping):
    msg = Serializer.serialize(spec)
    assert type(msg) is proto.DataType and msg.HasField("map")
    assert sorted(msg.map.values) == sorted(KEYS)
    back = Deserializer.deserialize(msg)
    assert type(back) is dict
    assert back == spec_mapping(spec)
    assert back["id"] == "CartPole-v1" and back["max_episode_steps"] == 500


def test_mapping_is_built_in_key_order(monkeypatch, spec_mapping):
    handed = []

    class Recorder:
        @staticmethod
        def serialize(data):
            handed.append(data)
            return "sent"

    monkeypatch.setattr(recipepacker, "Valuepacker", Recorder)
    spec = gymnasium.spec("CartPole-v1")
    assert Recipepacker.serialize(spec) == "sent"
    (mapping,) = handed
    assert type(mapping) is dict and list(mapping) == KEYS
    assert mapping == spec_mapping(spec)


def test_spec_values_follow_the_value_writer(spec_mapping):
    spec = EnvSpec("Thing-v3", entry_point="pkg.mod:Thing", reward_threshold=None,
                   max_episode_steps=None, kwargs={"size": 4, "name": "x", "scale": 0.5})
    msg = Recipepacker.serialize(spec)
    assert msg == Valuepacker.serialize(spec_mapping(spec))
    assert msg.map.values["reward_threshold"].HasField("none")
    assert msg.map.values["max_episode_steps"].HasField("none")
    assert msg.map.values["nondeterministic"].HasField("bool")
    assert Deserializer.deserialize(msg)["kwargs"] == {"size": 4, "name": "x", "scale": 0.5}


@pytest.mark.parametrize("carried", [False, True], ids=["unset", "carried"])
def test_autoreset_and_api_compatibility_on_either_gymnasium_line(carried, gymnasium_version):
    # gymnasium 0.29's EnvSpec has both attributes (False unless set); 1.x's
    # has neither, and a spec without them is written with 0.29's False. A
    # spec that carries them is read as it is on either line.
    assert hasattr(EnvSpec, "autoreset") is (gymnasium_version < (1, 0))
    spec = EnvSpec("Thing-v0", entry_point="a:b")
    if carried:
        spec.autoreset = True
        spec.apply_api_compatibility = True
    back = Deserializer.deserialize(Recipepacker.serialize(spec))
    assert sorted(back) == sorted(KEYS)
    assert back["autoreset"] is carried and back["apply_api_compatibility"] is carried
    assert back["id"] == "Thing-v0" and back["order_enforce"] is True


def test_callable_entry_point_is_rejected():
    def make_env():
        return None

    spec = EnvSpec("Thing-v0", entry_point=make_env)
    with pytest.raises(ValueError) as info:
        Recipepacker.serialize(spec)
    assert str(info.value) == "[Serializer] Unsupported Type: " + str(type(make_env))


def test_subclass_of_env_spec_is_taken():
    class OwnSpec(EnvSpec):
        pass

    spec = OwnSpec("Own-v0", entry_point="a:b")
    assert Deserializer.deserialize(Recipepacker.serialize(spec))["id"] == "Own-v0"


@pytest.mark.parametrize(
    "value",
    [dict.fromkeys(KEYS), None, "CartPole-v1", 3, proto.DataType()],
    ids=["same-keys-dict", "none", "text", "int", "message"],
)
def test_anything_else_gives_none(value):
    assert Recipepacker.serialize(value) is None
    assert Recipepacker.serialize(data=value) is None


def test_spec_missing_an_attribute_fails_with_attribute_error():
    spec = EnvSpec("Thing-v0", entry_point="a:b")
    object.__delattr__(spec, "id")
    with pytest.raises(AttributeError, match="'id'"):
        Recipepacker.serialize(spec)


@pytest.mark.parametrize("value", [None, proto.DataType(), gymnasium.spec("CartPole-v1")], ids=repr)
def test_recipeunpacker_returns_none(value):
    assert Recipeunpacker.deserialize(value) is None
