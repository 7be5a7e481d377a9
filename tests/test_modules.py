"""Every module of the system is a compiled extension module."""

import importlib
import importlib.machinery

import pytest

MODULES = [
    "korvantis.utils.valuepacker",
    "korvantis.utils.valueunpacker",
    "korvantis.utils.textifier",
    "korvantis.utils.formpacker",
    "korvantis.utils.formunpacker",
    "korvantis.utils.recipepacker",
    "korvantis.utils.recipeunpacker",
    "korvantis.utils.serializer",
    "korvantis.utils.deserializer",
    "korvantis.grpc.server.worldbase",
    "korvantis.grpc.server.memoboard",
    "korvantis.grpc.server.recordfeed",
    "korvantis.grpc.server.relaygate",
    "korvantis.grpc.interceptors.quietwatch",
    "korvantis.utils.faultpost",
    "korvantis.grpc.client.simlink",
    "korvantis.utils.keybag",
    "korvantis.utils.grpc",
    "korvantis.utils.faultnote",
    "korvantis.decorators.trapfault",
    "korvantis.agent.scenario.scenario",
    "korvantis.agent.scenario.rangecase",
    "korvantis.agent.scenario.choicecase",
    "korvantis.agent.scenario.pincase",
    "korvantis.agent.skill.abilitykind",
    "korvantis.agent.skill.skill",
    "korvantis.agent.skill.rotapicker",
    "korvantis.agent.skill.freepicker",
    "korvantis.agent.agent",
    "korvantis.trainhost",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
