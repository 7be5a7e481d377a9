"""What the package's native code holds is visible to the garbage collector:
an object that reaches itself through a decorator's wrapper, a client, a
skill, a scenario or a codec's memory of types is freed by gc.collect(), and
telemetry keeps nothing alive."""

import gc
import importlib
import weakref

import pytest

from korvantis.agent.scenario.scenario import Scenario
from korvantis.agent.skill import Skill
from korvantis.decorators.trapfault import trapfault
from korvantis.grpc.client.simlink import Simlink, handle_grpc_errors
from korvantis.utils import telemetry
from korvantis.utils.serializer import Serializer


def class_with_trapfault():
    class Worker:
        def handle_exception(self, e):
            pass

        @trapfault()
        def run(self):
            return __class__  # the method's closure refers to the class

    return Worker


def class_with_handle_grpc_errors():
    class Client:
        @handle_grpc_errors
        def call(self):
            return super().__init__()  # `super()` refers to the class too

    return Client


def handler_object_naming_its_decorator():
    class Handler:
        pass

    handler = Handler()
    handler.decorator = trapfault(handler)  # the decorator holds `handler`
    return handler


def function_holding_its_wrapper():
    def f():
        return wrapper

    wrapper = handle_grpc_errors(f)  # f -> wrapper -> f
    return f


def self_referencing_simlink():
    config = {}
    link = Simlink("run", "sim", "env", "127.0.0.1:1", config)
    config["reward_func"] = lambda *args: link
    return link


def self_referencing_skill():
    box = []
    skill = Skill("s", lambda *args: box)
    box.append(skill)
    return skill


def scenario_input_referring_to_it():
    class Inputs(dict):
        pass

    inputs = Inputs(x=1)
    scenario = Scenario(inputs)
    inputs.scenario = scenario
    return inputs


def class_routed_by_the_serializer():
    class Unsupported:
        pass

    with pytest.raises(ValueError):
        Serializer.serialize(Unsupported())  # its type's text is remembered
    return Unsupported


@pytest.mark.parametrize("make", [
    class_with_trapfault,
    class_with_handle_grpc_errors,
    handler_object_naming_its_decorator,
    function_holding_its_wrapper,
    self_referencing_simlink,
    self_referencing_skill,
    scenario_input_referring_to_it,
    class_routed_by_the_serializer,
])
def test_collected_after_gc(make):
    refs = [weakref.ref(make()) for _ in range(3)]
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


@pytest.mark.parametrize("module, make", [
    ("korvantis.agent.skill.skill", lambda f: Skill("s", f)),
    ("korvantis.agent.scenario.scenario", lambda f: Scenario({"f": f})),
])
def test_telemetry_of_dropped_objects_is_bounded_and_detached(module, make):
    client = importlib.import_module(module).telemetry
    assert isinstance(client, telemetry.Client)  # the real client, not a recorder
    refs = []
    for _ in range(telemetry.MAX_EVENTS + 10):
        def reward(*args):
            return 0

        refs.append(weakref.ref(reward))
        make(reward)
    del reward
    gc.collect()
    assert len(client.events) == telemetry.MAX_EVENTS
    assert all(r() is None for r in refs)
