"""Write the type stubs (.pyi) of the extension modules.

The stubs are made from what the installed modules declare for
introspection: each class with its bases, each method and function with its
`inspect.signature` (parameters, defaults, annotations, and the annotations a
function keeps in `__annotations__` alone), enum members, module-level type
variables, constants and the objects a module makes for itself (its logger).
A package that hands out names on first access (a module `__getattr__`) gets
an `__init__.pyi` that imports the names of its `__all__` from where they are
defined. A stub re-exports only the names that its module has. An operation
wrapped by the client's error wrapper (`wrapper(*args)` around `func`) is
stubbed with the parameters of `func`, positional-only, as the wrapper takes
them. The types the modules do not declare themselves come from one table
here, `TYPES`, checked against what the modules declare: an entry for a
parameter that does not exist, or for an annotation the module declares
already, stops the run. Run it against an installed build:

    python tools/stubgen.py            # rewrite src/korvantis/**.pyi
    python tools/stubgen.py --check    # exit 1 if a stub differs

The test suite runs the check against the installed package, so a change to a
declared signature that is not carried into the stubs fails there. It also
runs mypy's stubtest on the installed package, which compares the stubs with
the modules themselves; tools/stubtest.ini holds its settings and
tools/stubtest-allowlist.txt what it reports beyond the package's reach:

    python -m mypy.stubtest korvantis --mypy-config-file tools/stubtest.ini \
        --allowlist tools/stubtest-allowlist.txt

Result types are beyond what stubtest sees: the "return" of a TYPES entry
must be what the operation's body returns, read there.
"""

import argparse
import builtins
import enum
import importlib
import importlib.machinery
import importlib.util
import inspect
import keyword
import pathlib
import pkgutil
import re
import sys
import typing

def extension_modules():
    """The names of the package's extension modules, as installed."""
    import korvantis

    names = []
    for info in pkgutil.walk_packages(korvantis.__path__, "korvantis."):
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            names.append(info.name)
    return sorted(names)


def lazy_packages():
    """The names of the package's packages that hand out names on first
    access (a module `__getattr__`): their `__init__` stubs list those names,
    which a type checker would otherwise take as `Any`."""
    import korvantis

    names = ["korvantis"] + [info.name for info in pkgutil.walk_packages(
        korvantis.__path__, "korvantis.") if info.ispkg]
    return sorted(name for name in names
                  if "__getattr__" in vars(importlib.import_module(name)))


def lazy_package_stub(module):
    """The stub of a package that hands out the names of its `__all__` on
    first access: each one imported (and so re-exported) from the module
    that defines it, and `__all__`. Any other name that the package binds
    itself stops the run: the stub would leave it out."""
    scope = vars(module)
    names = scope.get("__all__")
    if not names:
        raise StubError("%s hands out names on first access but has no __all__" % module.__name__)
    # Its submodules, bound by their import, are found by the checker as files.
    own = sorted(name for name, value in scope.items()
                 if not (name.startswith("__") and name.endswith("__"))
                 and not (inspect.ismodule(value)
                          and value.__name__ == "%s.%s" % (module.__name__, name)))
    if own:
        raise StubError("%s binds names that its stub would leave out: %s"
                        % (module.__name__, ", ".join(own)))
    imports = []
    for name in names:
        value = getattr(module, name)
        if getattr(value, "__name__", None) != name or not getattr(value, "__module__", None):
            raise StubError("%s.%s is not a class or function of its own name"
                            % (module.__name__, name))
        imports.append("from %s import %s as %s" % (value.__module__, name, name))
    out = [LAZY_HEADER.format(name=module.__name__)]
    out.extend(docstring(module.__doc__, ""))
    out.append("")
    out.extend(sorted(imports))
    out.append("")
    out.append("__all__ = [%s]" % ", ".join('"%s"' % name for name in names))
    return "\n".join(out) + "\n"


# Builtins the stubs use that have no signature before Python 3.12, with the
# one they have from 3.12 on: the stubs read the same whichever Python wrote them.
_P = inspect.Parameter
UNSIGNED_BUILTINS = {dict.__getitem__: inspect.Signature(
    [_P("self", _P.POSITIONAL_ONLY), _P("key", _P.POSITIONAL_ONLY)])}

# Names that the type texts of TYPES use beyond each module's own globals,
# builtins and `typing`: the module (and attribute) each one stands for.
TYPE_NAMES = {
    "gym": "gymnasium",
    "np": "numpy",
    "grpc": "grpc",
    "api_v1": "korvantis.proto.korvantis.v1.main_pb2",
    "Message": "google.protobuf.message:Message",
    "Scenario": "korvantis.agent.scenario.scenario:Scenario",
    "Trainhost": "korvantis.trainhost:Trainhost",
}

# Every `Simlink` operation returns None when it fails (the wrapper logs the
# failure): its result is `Union[X, Any]`, X when it succeeds, so that the
# checker tests what X allows without asking every caller to test for None.
_SPACE = "Union[gym.Space[Any], Any]"


def _ops(cls, table):
    """`table`'s operations as those of the class `cls`."""
    return {"%s.%s" % (cls, op): types for op, types in table.items()}


# The array and JSON-text codecs: the value codecs' own, which the codec entry
# points offer as well.
_ARRAY_TEXT_WRITERS = {
    "serialize_ndarray": {"arr": "np.ndarray", "return": "proto.NumpyArray"},
    "serialize_stringify": {"data": "Any", "return": "proto.Stringified"},
}
_ARRAY_TEXT_READERS = {
    "deserialize_ndarray": {"msg": "proto.NumpyArray", "return": "np.ndarray"},
    "deserialize_stringified": {"msg": "proto.Stringified", "return": "Any"},
}


def _entry(cls, equal, **own):
    """The operations of the scenario entry kind `cls`: the ones the three
    kinds share, `__eq__` answering `equal`, and its own."""
    shared = {"to_dict": {"return": "Dict[str, Any]"},
              "from_dict": {"json_dict": "Mapping[str, Any]", "return": "None"},
              "__eq__": {"other": "object", "return": equal}}
    return _ops(cls, dict(shared, **own))


# What a selector skill adds to a skill.
_SELECTOR = {"children_skills": "Iterable[Skill]", "current_skill_selection_index": "int",
             "current_selection": "int", "config": "SelectorSkillConfig"}

# The types of what the modules leave unannotated, per module: under
# "Class.operation" or "function", a type text for each parameter (and
# "return"), as `__annotations__` holds them; under "Class", the instance
# attributes (and the types of class attributes). Texts are read in the
# module's namespace, as its own annotations are.
TYPES = {
    "korvantis.grpc.client.simlink": {
        "Simlink": {
            "metadata": "Dict[str, List[str]]",
            "runId": "str", "simId": "str", "envId": "str", "address": "str",
            "reward_func": "Optional[Callable[[Any], Any]]", "render_mode": "Optional[str]",
            "stop": "bool", "env_config_korvantis": "Mapping[str, Any]",
            "channel": "grpc.Channel", "client": "api_service_v1.KorvantisStub",
            "spec": "Keybag", "action_space": _SPACE, "observation_space": _SPACE,
        },
        "Simlink.__init__": {"runId": "str", "simId": "str", "envId": "str", "address": "str",
                             "env_config_korvantis": "Mapping[str, Any]", "return": "None"},
        "Simlink.init": {"return": "None"},
        "Simlink._observation_space_info": {"return": _SPACE},
        "Simlink.observation_space_info": {"return": _SPACE},
        "Simlink._action_space_info": {"return": _SPACE},
        "Simlink.action_space_info": {"return": _SPACE},
        "Simlink.reset": {"return": "Union[Tuple[Any, Dict[str, Any]], Any]"},
        "Simlink.state": {"return": "Union[Tuple[Any, Any, Optional[float], Any, Any], Any]"},
        "Simlink.action_space_sample": {"return": "Union[List[Any], Any]"},
        "Simlink.step": {"action": "Any",
                         "return": "Union[Tuple[Any, Any, bool, bool, Dict[str, Any]], Any]"},
        "Simlink.close": {"return": "None"},
        "Simlink.set_scenario": {"scenario": "Scenario", "return": "None"},
        "Simlink.get_scenario": {"return": "Union[api_v1.GetScenarioResponse, Any]"},
        "Simlink.set_render_mode": {"render_mode": "Optional[str]",
                                    "return": "Union[api_v1.SetRenderModeResponse, Any]"},
        "Simlink.get_render_mode": {"return": "Optional[str]"},
        "Simlink.get_render": {"return": "Any"},
        # The wrapper returns what `func` returns, or None when it fails.
        "handle_grpc_errors": {"func": "Callable[..., Any]", "return": "Callable[..., Any]"},
    },
    "korvantis.grpc.interceptors.quietwatch": {
        # None: no watchdog.
        "Quietwatch.__init__": {"timeout": "Optional[float]", "return": "None"},
        # The loop ends the process, or ends with an error of `time.sleep`.
        "Quietwatch.check_calls": {"timeout": "float", "return": "NoReturn"},
        # `continuation`'s result, unchanged: the call's method handler.
        "Quietwatch.intercept_service": {
            "continuation": "Callable[[grpc.HandlerCallDetails], Optional[grpc.RpcMethodHandler]]",
            "handler_call_details": "grpc.HandlerCallDetails",
            "return": "Optional[grpc.RpcMethodHandler]"},
    },
    "korvantis.grpc.server.memoboard": {
        "State.__init__": {"return": "None"},
        "State.update": {"return": "None"},
    },
    "korvantis.grpc.server.recordfeed": {
        "Recordfeed." + op: {"return": "None"}
        for op in ("__init__", "set_enabled", "_enable", "_disable", "_log_stats",
                   "_process_batch", "_process_batch_items", "add_item")
    },
    "korvantis.utils.keybag": {
        "Keybag.__getattr__": {"key": "str", "return": "Any"},
        "Keybag.__setattr__": {"key": "str", "value": "Any", "return": "None"},
    },
    "korvantis.utils.serializer": {
        # None for a space of gymnasium's package that the space writer does not know.
        "Serializer.serialize": {"data": "Any", "return": "Union[Message, Any]"},
        "Serializer.serialize_helper": {"data": "Any", "return": "Union[Message, Any]"},
        **_ops("Serializer", _ARRAY_TEXT_WRITERS),
    },
    "korvantis.utils.deserializer": {
        "Deserializer.deserialize": {"data": "Message", "return": "Any"},
        **_ops("Deserializer", _ARRAY_TEXT_READERS),
    },
    "korvantis.utils.formpacker": {
        "Formpacker.wrap_in_space": {"space": "Message", "return": "proto.Space"},
        # A bare kind message for a Box, Discrete, Tuple or Dict space, a Space for the other
        # kinds and constants, a Scenario message for a scenario; None for anything else.
        "Formpacker.serialize": {"data": "Any", "return": (
            "Optional[Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple,"
            " proto.SpaceDict, proto.Space, proto.Scenario]]")},
        # `msg` itself, back.
        "Formpacker.serialize_space_generic": {
            "msg": "Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple]",
            "shape": "gym_space.Space[Any]",
            "return": "Union[proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple]"},
        "Formpacker.serialize_space_dict": {"dict": "gym_space.Dict", "return": "proto.SpaceDict"},
        "Formpacker.serialize_scenario_dict": {"dict": "Scenario", "return": "proto.Scenario"},
        "Formpacker.serialize_space_multi_binary": {"multi_binary": "gym_space.MultiBinary",
                                                    "return": "proto.Space"},
        "Formpacker.serialize_space_multi_discrete": {"multi_discrete": "gym_space.MultiDiscrete",
                                                      "return": "proto.Space"},
        "Formpacker.serialize_space_text": {"text": "gym_space.Text", "return": "proto.Space"},
        "Formpacker.serialize_space_sequence": {"sequence": "gym_space.Sequence",
                                                "return": "proto.Space"},
        # A gymnasium Graph space, or an object whose `nodes` are mappings.
        "Formpacker.serialize_space_graph": {"graph": "Any", "return": "proto.Space"},
        "Formpacker.serialize_space_constant": {"constant": "Any", "return": "proto.Space"},
        # The bytes of a SpaceInfo; a constant is written as one too.
        "Formpacker.serialize_action_space": {"space": "Any", "return": "bytes"},
    },
    "korvantis.utils.formunpacker": {
        "Formunpacker.unwrap_space": {"space": "proto.Space", "return": "gym_space.Space[Any]"},
        "Formunpacker.deserialize": {"data": "Message", "return": "gym_space.Space[Any]"},
        "Formunpacker.deserialize_space_discrete": {"discrete": "proto.SpaceDiscrete",
                                                    "return": "gym_space.Discrete"},
        "Formunpacker.deserialize_space_dict": {"msg": "proto.SpaceDict",
                                                "return": "gym_space.Dict"},
        "Formunpacker.deserialize_space_sequence": {"seq": "proto.SpaceSequence",
                                                    "return": "gym_space.Sequence"},
        "Formunpacker.deserialize_space_graph": {"graph": "proto.SpaceGraph",
                                                 "return": "gym_space.Graph"},
        "Formunpacker.deserialize_space_multi_binary": {"multi_binary": "proto.SpaceMultiBinary",
                                                        "return": "gym_space.MultiBinary"},
        "Formunpacker.deserialize_space_multi_discrete": {
            "multi_discrete": "proto.SpaceMultiDiscrete", "return": "gym_space.MultiDiscrete"},
        "Formunpacker.deserialize_space_text": {"text": "proto.SpaceText",
                                                "return": "gym_space.Text"},
        "Formunpacker.deserialize_space": {"info": "proto.SpaceInfo",
                                           "return": "gym_space.Space[Any]"},
    },
    "korvantis.utils.valuepacker": {
        "Valuepacker.serialize": {"data": "Any", "return": "proto.DataType"},
        # What numpy.array takes (a list, say).
        "Valuepacker.serialize_array": {"data": "Any", "return": "proto.DataType"},
        **_ops("Valuepacker", _ARRAY_TEXT_WRITERS),
    },
    "korvantis.utils.valueunpacker": {
        "Valueunpacker.deserialize": {"data": "proto.DataType", "return": "Any"},
        **_ops("Valueunpacker", _ARRAY_TEXT_READERS),
    },
    "korvantis.utils.recipepacker": {
        # None for anything but an environment spec.
        "Recipepacker.serialize": {"data": "Any", "return": "Optional[api_v1.DataType]"},
    },
    "korvantis.utils.recipeunpacker": {
        "Recipeunpacker.deserialize": {"data": "object", "return": "None"},
    },
    "korvantis.utils.textifier": {
        # What the JSON module encodes instead: an int, a float, a list, a text, ...
        "Textifier.default": {"obj": "Any", "return": "Any"},
    },
    "korvantis.utils.grpc": {
        # What `method` returns.
        "run": {"method": "Callable[..., Any]", "args": "Any", "kwargs": "Any", "return": "Any"},
    },
    **{"korvantis.utils." + module: {
        "handle_global_exception": {"grpc_client": "object", "return": "None"},
        "handle_exception": {"exc_type": "object", "exc_value": "object",
                             "exc_traceback": "object", "return": "None"},
    } for module in ("faultnote", "faultpost")},
    "korvantis.hoststop": {
        "arm": {"fd": "int", "wait_s": "float", "line": "str", "return": "None"},
        "claim": {"return": "bool"},
        "signal_time": {"return": "Optional[float]"},
    },
    "korvantis.decorators.trapfault": {
        # The decorated method returns what the method returns, or None after its handler ran.
        "trapfault": {"method": "str",
                      "return": "Callable[[Callable[..., Any]], Callable[..., Any]]"},
    },
    "korvantis.grpc.server.worldbase": {
        # What the servicer does not use is typed `object`: an override may return anything.
        "Worldbase.Step": {"action": "Any"},
        "Worldbase.Close": {"return": "object"},
        "Worldbase.SetScenario": {"scenario": "api_v1.SetScenarioRequest", "return": "object"},
        "Worldbase.GetScenario": {"return": "Scenario"},
        "Worldbase.SetRenderMode": {"render_mode": "str", "return": "object"},
        "Worldbase.GetRenderMode": {"return": "Optional[str]"},
        "Worldbase.GetRender": {"return": "Any"},
    },
    "korvantis.grpc.server.relaygate": {
        "Relaygate": {"sim_id": "str", "run_id": "str"},
        "Relaygate.__init__": {"enable_historian": "bool", "return": "None"},
        # Each handler: the request message and the call context; the response.
        **{"Relaygate." + op: {"req": "api.%sRequest" % op, "_": "grpc.ServicerContext",
                               "return": "api.%sResponse" % op}
           for op in ("Make", "State", "ObservationSpaceInfo", "ActionSpaceInfo",
                      "ActionSpaceSample", "Reset", "Close", "SetScenario", "GetScenario",
                      "SetRenderMode", "GetRenderMode", "GetRender")},
        "Relaygate.Step": {"req_it": "Iterator[api.StepRequest]", "_": "grpc.ServicerContext",
                           "return": "Iterator[api.StepResponse]"},
        "Relaygate._handle_log": {"attr": "str", "category": "str", "obj": "Any",
                                  "return": "None"},
    },
    "korvantis.agent.scenario.rangecase": {
        "Rangecase": {"low": "float", "high": "float", "noise": "float", "space": "spaces.Box"},
        # Its bounds are floats: their comparison answers a bool.
        **_entry("Rangecase", "bool", sample={"return": "np.ndarray"}, __init__={
            "low": "float", "high": "float", "noise": "float", "return": "None"}),
    },
    "korvantis.agent.scenario.choicecase": {
        "Choicecase": {"options": "int", "space": "Discrete"},
        # Unequal `options` answer a bool; equal ones the comparison of the
        # spaces' sizes, numpy int64 values: a numpy bool, which is no `bool`.
        **_entry("Choicecase", "Any", sample={"return": "np.int64"},
                 __init__={"options": "int", "return": "None"}),
    },
    "korvantis.agent.scenario.pincase": {
        "Pincase": {"space": "Any"},
        # The constants' own `==` answers (an array for two arrays).
        **_entry("Pincase", "Any", sample={"return": "Any"},
                 __init__={"text": "Any", "return": "None"}),
    },
    "korvantis.agent.scenario.scenario": {
        "Scenario": {"id": "uuid.UUID",
                     "state": "Dict[str, Optional[Union[Rangecase, Choicecase, Pincase]]]",
                     "noise": "float", "reward_threshold": "float"},
        "Scenario.__init__": {"input_dict": "Mapping[str, Any]", "noise": "float",
                              "reward_threshold": "float", "return": "None"},
        "Scenario.construct_gym_space": {"input_dict": "Mapping[str, Any]", "return": "None"},
        "Scenario.sample": {"return": "Dict[str, Any]"},
        "Scenario.sample_sub_space": {"key": "str", "return": "Any"},
        "Scenario.items": {"return": "Dict[str, Any]"},
        "Scenario.get_reward_threshold": {"return": "float"},
        "Scenario.__eq__": {"other": "object", "return": "bool"},
        "Scenario.to_json": {"return": "Dict[str, Any]"},
        "Scenario.process_value": {"value": "Any", "return": "Optional[Union[spaces.Box, str]]"},
        "Scenario.from_json": {"json_file": "str", "return": "Scenario"},
        "Scenario.from_proto": {
            "proto": "Union[api_v1.SetScenarioRequest, api_v1.GetScenarioResponse]",
            "return": "Scenario"},
        "Scenario.from_dict": {"value": "Mapping[str, Any]",
                               "return": "Optional[Union[Rangecase, Choicecase, Pincase]]"},
    },
    "korvantis.agent.skill.abilitykind": {
        "SelectorSkillConfig": {"skill_type": "Abilitykind", "repeat_type": "SelectorRepeatType",
                                "order_type": "SelectorOrderType",
                                "trainable": "SkillTrainableType"},
        "SelectorSkillConfig.__init__": {"return": "None"},
    },
    "korvantis.agent.skill.skill": {
        "Skill": {"id": "str", "name": "Any", "reward_func": "Any", "scenarios": "List[Scenario]",
                  "current_scenario_idx": "int", "test_scenarios": "List[Dict[str, Any]]",
                  "trainable": "Any", "done_training": "bool", "policy": "Optional[Policy]",
                  "policy_checkpoint_dir": "Optional[str]", "logger": "Any"},
        "Skill.__init__": {"skill_name": "str", "reward_func": "Callable[..., Any]",
                           "trainable": "bool", "return": "None"},
        "Skill.add_scenario": {"scenario": "Scenario", "return": "None"},
        "Skill.get_reward_func": {"return": "Any"},
        "Skill.create_test_scenarios": {"return": "None"},
        "Skill.to_dict": {"return": "Dict[str, Any]"},
        "Skill.from_dict": {"skill_dict": "Mapping[str, Any]", "return": "None"},
        "Skill.handle_curriculum": {"train_results": "Mapping[str, Any]", "return": "Scenario"},
        "Skill.get_current_scenario_reward_threshold": {"return": "float"},
        "Skill.move_to_next_scenario": {"return": "None"},
        "Skill.get_current_scenario": {"return": "Scenario"},
        "Skill.get_current_scenario_idx": {"return": "int"},
        "Skill.is_trainable": {"return": "Any"},
        "Skill.get_id": {"return": "str"},
        "Skill.get_name": {"return": "Any"},
        "Skill.is_done_training": {"return": "bool"},
        "Skill.compute_single_action": {"obs": "Any", "return": "Any"},
        "Skill.set_checkout_directory": {"directory": "str", "return": "None"},
        "Skill.load_model": {"checkpoint_dir": "str", "return": "None"},
        "Skill.get_policy_checkpoint_dir": {"return": "Optional[str]"},
        "Skill.get_policy": {"return": "Optional[Policy]"},
        "Skill.__getstate__": {"return": "Dict[str, Any]"},
        "Skill.__setstate__": {"state": "Mapping[str, Any]", "return": "None"},
        # A missing attribute reads as None (its name is printed).
        "Skill.__getattr__": {"item": "str", "return": "None"},
    },
    "korvantis.agent.skill.rotapicker": {
        "Rotapicker": _SELECTOR,
        "Rotapicker.__init__": {"children_skills": "Iterable[Skill]", "return": "None"},
    },
    "korvantis.agent.skill.freepicker": {
        "Freepicker": _SELECTOR,
        "Freepicker.__init__": {"children_skills": "Iterable[Skill]", "repeat": "bool",
                                "return": "None"},
        "Freepicker.policy_mapping_fn": {"episode": "Any", "worker": "Any", "return": "None"},
    },
    "korvantis.agent.agent": {
        "Agent": {"id": "uuid.UUID", "runtime": "Trainhost", "config": "Dict[str, Any]",
                  "graph": "nx.DiGraph", "skill_training_order": "List[List[Any]]",
                  "server": "None", "client": "None"},
        "Agent.__init__": {"runtime": "Trainhost", "return": "None"},
        "Agent.add_selector_skill": {"children_skills": "Iterable[Skill]", "repeat": "bool"},
        "Agent.train": {"train_iters": "int", "return": "None"},
        "Agent.generate_training_order": {"return": "None"},
        "Agent.validate_graph": {"return": "bool"},
        "Agent.demo_all_skills": {"save_directory": "str", "return": "None"},
    },
    "korvantis.trainhost": {
        "Trainhost": {"run_id": "str", "config": "MutableMapping[str, Any]"},
        "Trainhost.__init__": {"config": "MutableMapping[str, Any]", "return": "None"},
        "Trainhost.get_run_id": {"return": "str"},
        "Trainhost._print_header": {"return": "None"},
        "Trainhost._print_debug_info": {"return": "None"},
        "Trainhost.create_trainer": {"return": "Any"},
    },
}

HEADER = "# Type stubs of {name}, written by tools/stubgen.py from its declared signatures.\n"
LAZY_HEADER = "# Type stubs of {name}, written by tools/stubgen.py from the names it hands out.\n"

# Class-body names that the class machinery (enum, abc) adds by itself.
MACHINERY = re.compile(r"^_(generate_next_value|new_member|member_type|missing|abc_impl)_?$")

# A name in a type text, with the attributes read from it ("gym.Space").
DOTTED = re.compile(r"(?<![\w.])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)")


class StubError(Exception):
    """The modules and the TYPES table disagree."""


def wrapped_operation(fn):
    """The function that an error wrapper `wrapper(*args)` calls (its closure's
    `func`), or None."""
    code = getattr(fn, "__code__", None)
    if code is None or not fn.__closure__ or "func" not in code.co_freevars:
        return None
    inner = fn.__closure__[code.co_freevars.index("func")].cell_contents
    return inner if inspect.isfunction(inner) else None


def declared_signature(fn):
    """The signature that `fn` declares (TypeError or ValueError when it has
    none): `inspect.signature`, with the annotations that `fn` keeps in its
    `__annotations__` alone put in. For an error wrapper `wrapper(*args)`, the
    parameters of the operation it wraps, made positional-only: the wrapper
    passes its positional arguments on and refuses keywords."""
    if fn in UNSIGNED_BUILTINS:
        return UNSIGNED_BUILTINS[fn]
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    inner = wrapped_operation(fn)
    if inner is not None and [p.kind for p in params] == [_P.VAR_POSITIONAL]:
        sig = declared_signature(inner)
        params = list(sig.parameters.values())
        if any(p.kind in (_P.KEYWORD_ONLY, _P.VAR_KEYWORD) for p in params):
            raise StubError("%s takes keywords, which its wrapper refuses" % inner.__qualname__)
        return sig.replace(parameters=[p.replace(kind=_P.POSITIONAL_ONLY)
                                       if p.kind is _P.POSITIONAL_OR_KEYWORD else p
                                       for p in params])
    ann = getattr(fn, "__annotations__", None) or {}
    params = [p.replace(annotation=ann[p.name])
              if p.annotation is p.empty and p.name in ann else p for p in params]
    result = sig.return_annotation
    if result is sig.empty and "return" in ann:
        result = ann["return"]
    return sig.replace(parameters=params, return_annotation=result)


class Stub:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()  # lines
        self.typevars = {}
        self.lines = []
        self.types = dict(TYPES.get(self.name, {}))  # entries not used yet

    # ---------------------------------------------------------------- names

    def _import_for(self, name, value):
        """An import that binds `name` to `value` in the stub, or None. A stub
        re-exports what it imports as `from m import X as X` (or `import m.X
        as X`), and only that: such a form is used for a name that the module
        itself binds to `value`, a plain import for any other, so that a type
        checker takes no name for one of the module's own that the module
        does not have."""
        own = vars(self.module).get(name, None) is value
        if inspect.ismodule(value):
            if value.__name__ == name:
                return "import %s" % name
            parent, _, last = value.__name__.rpartition(".")
            if last == name and not own:
                return "from %s import %s" % (parent, name)
            return "import %s as %s" % (value.__name__, name)
        if isinstance(value, typing.TypeVar):
            self.typevars[name] = value
            self.imports.add("from typing import TypeVar")
            return None
        mod = getattr(value, "__module__", None)
        if mod == self.name:
            return None
        if mod in (None, "builtins"):
            return None
        if mod == "typing" or getattr(typing, name, None) is value:
            return "from typing import %s" % name
        imported = getattr(value, "__name__", name)
        if imported != name:
            return "from %s import %s as %s" % (mod, imported, name)
        if own:
            return "from %s import %s as %s" % (mod, name, name)
        return "from %s import %s" % (mod, name)

    def _resolve(self, name):
        """What `name` stands for in a type text of this module, its import
        added: the module's global, a builtin, a name of `typing` or of
        TYPE_NAMES, in this order."""
        scope = vars(self.module)
        if name in scope:
            value = scope[name]
        elif hasattr(builtins, name):
            return getattr(builtins, name)
        elif hasattr(typing, name):
            value = getattr(typing, name)
        elif name in TYPE_NAMES:
            module, _, attr = TYPE_NAMES[name].partition(":")
            value = importlib.import_module(module)
            value = getattr(value, attr) if attr else value
        else:
            raise StubError("%s: a type names %r, which is not known there" % (self.name, name))
        line = self._import_for(name, value)
        if line:
            self.imports.add(line)
        return value

    def _text_annotation(self, text):
        for dotted in DOTTED.findall(text):
            head, *attrs = dotted.split(".")
            if keyword.iskeyword(head):
                continue
            value = self._resolve(head)
            for attr in attrs:
                if not hasattr(value, attr):
                    raise StubError("%s: a type names %r, which does not exist" % (self.name, dotted))
                value = getattr(value, attr)
        return text

    def annotation(self, ann):
        if ann is inspect.Parameter.empty:
            return None
        if isinstance(ann, str):
            return self._text_annotation(ann)
        if isinstance(ann, typing.TypeVar):
            self.typevars[ann.__name__] = ann
            self.imports.add("from typing import TypeVar")
            return ann.__name__
        if ann is None or ann is type(None):
            return "None"
        if isinstance(ann, type):
            line = self._import_for(ann.__qualname__, ann)
            if line:
                self.imports.add(line)
            return ann.__qualname__
        return self._text_annotation(repr(ann).replace("typing.", ""))

    def default(self, value):
        if value is None or isinstance(value, (bool, int, float, str)):
            return repr(value)
        if isinstance(value, enum.Enum):
            cls = type(value)
            line = self._import_for(cls.__qualname__, cls)
            if line:
                self.imports.add(line)
            return "%s.%s" % (cls.__qualname__, value.name)
        return "..."

    # ---------------------------------------------------------------- members

    def typed(self, key, sig):
        """`sig` with the types that TYPES gives for `key` ("Class.name" or
        "name") put in; each must fill a gap the module leaves."""
        types = self.types.pop(key, {})
        params = dict(sig.parameters)
        for name, text in types.items():
            where = "%s.%s" % (self.name, key)
            if name == "return":
                if sig.return_annotation is not sig.empty:
                    raise StubError("%s declares its result's type already" % where)
                continue
            if name not in params:
                raise StubError("%s has no parameter %r" % (where, name))
            if params[name].annotation is not params[name].empty:
                raise StubError("%s declares the type of %r already" % (where, name))
            params[name] = params[name].replace(annotation=text)
        return sig.replace(parameters=list(params.values()),
                           return_annotation=types.get("return", sig.return_annotation))

    def signature(self, fn, key, skip_first=False):
        try:
            sig = self.typed(key, declared_signature(fn))
        except (TypeError, ValueError):
            return "(self, *args: Any, **kwargs: Any)" if skip_first else "(*args: Any, **kwargs: Any)", None
        params = []
        seen_kwonly = False
        first = next(iter(sig.parameters.values()), None)
        if skip_first and first is not None and first.kind is first.VAR_POSITIONAL:
            # A method written as f(*args) receives the instance in args[0].
            params.append("self")
        for p in sig.parameters.values():
            text = p.name
            if p.kind is p.VAR_POSITIONAL:
                text = "*" + text
                seen_kwonly = True
            elif p.kind is p.VAR_KEYWORD:
                text = "**" + text
            elif p.kind is p.KEYWORD_ONLY and not seen_kwonly:
                params.append("*")
                seen_kwonly = True
            ann = self.annotation(p.annotation)
            if ann:
                text += ": " + ann
            if p.default is not p.empty:
                text += (" = " if ann else "=") + self.default(p.default)
            params.append(text)
            if p.kind is p.POSITIONAL_ONLY:
                nxt = list(sig.parameters.values())
                i = nxt.index(p)
                if i + 1 == len(nxt) or nxt[i + 1].kind is not p.POSITIONAL_ONLY:
                    params.append("/")
        ret = self.annotation(sig.return_annotation)
        return "(" + ", ".join(params) + ")", ret

    def function(self, name, fn, indent="", decorator=None, method=False, key=None):
        if decorator:
            self.lines.append(indent + decorator)
        params, ret = self.signature(fn, key or name, skip_first=method)
        if "Any" in params:
            self.imports.add("from typing import Any")
        head = "%sdef %s%s%s:" % (indent, name, params, " -> " + ret if ret else "")
        # The module's own docstrings only: a builtin that a class binds (Keybag's
        # dict.__getitem__) has one that differs between Python versions.
        own = getattr(fn, "__module__", None) == self.name
        self.lines.extend(definition(head, getattr(fn, "__doc__", None) if own else None, indent))

    def klass(self, name, cls):
        bases = []
        for base in cls.__bases__:
            if base is object:
                continue
            mod = base.__module__
            if mod == self.name:
                bases.append(base.__qualname__)
            elif mod == "builtins":
                bases.append(base.__qualname__)
            else:
                self.imports.add("import %s" % mod)
                bases.append("%s.%s" % (mod, base.__qualname__))
        head = "class %s(%s):" % (name, ", ".join(bases)) if bases else "class %s:" % name
        self.lines.append("")
        self.lines.append(head)
        body = len(self.lines)
        self.lines.extend(docstring(vars(cls).get("__doc__"), "    "))
        attributes = self.types.pop(name, {})
        for attr, text in attributes.items():
            if attr not in vars(cls):  # an instance attribute
                self.lines.append("    %s: %s" % (attr, self.annotation(text)))
        is_enum = isinstance(cls, enum.EnumMeta)
        for attr, value in vars(cls).items():
            if attr.startswith("__") and attr.endswith("__") and attr not in (
                "__init__", "__eq__", "__getattr__", "__setattr__", "__getstate__",
                "__setstate__", "__call__", "__new__"):
                continue
            if MACHINERY.match(attr) or (is_enum and attr in ("__new__",) or attr.startswith("_member") or attr.startswith("_value") or attr in ("_use_args_", "_unhashable_values_", "_unhashable_values_map_")):
                continue
            if is_enum and isinstance(value, cls):
                self.lines.append("    %s = %r" % (attr, value.value))
            elif attr in attributes:
                if callable(value):
                    raise StubError("%s.%s.%s is an operation, typed as an attribute"
                                    % (self.name, name, attr))
                self.lines.append("    %s: %s" % (attr, self.annotation(attributes[attr])))
            elif isinstance(value, staticmethod):
                self.function(attr, value.__func__, "    ", "@staticmethod",
                              key="%s.%s" % (name, attr))
            elif isinstance(value, classmethod):
                self.function(attr, value.__func__, "    ", "@classmethod", method=True,
                              key="%s.%s" % (name, attr))
            elif isinstance(value, property):
                self.lines.append("    @property")
                self.lines.extend(definition("    def %s(self) -> Any:" % attr, value.__doc__, "    "))
                self.imports.add("from typing import Any")
            elif callable(value):
                abstract = getattr(value, "__isabstractmethod__", False)
                if abstract:
                    self.imports.add("import abc")
                self.function(attr, value, "    ", "@abc.abstractmethod" if abstract else None,
                              method=True, key="%s.%s" % (name, attr))
            elif not attr.startswith("__"):
                self.lines.append("    %s: %s" % (attr, self.value_type(value)))
        if len(self.lines) == body:
            self.lines.append("    ...")

    def value_type(self, value):
        tp = type(value)
        if tp.__module__ == "builtins":
            return tp.__qualname__
        self.imports.add("from typing import Any")
        return "Any"

    def constant_type(self, value):
        """The type of a module constant: the class of a bool, int, float or
        str, `Tuple[...]` of the types of a tuple's items; None for any other
        value, which the stub leaves out."""
        if isinstance(value, (bool, int, float, str)):
            return type(value).__qualname__
        if type(value) is tuple:
            items = [self.constant_type(item) for item in value]
            if None not in items:
                self.imports.add("from typing import Tuple")
                return "Tuple[%s]" % (", ".join(items) or "()")
        return None

    def build(self):
        scope = vars(self.module)
        for name, value in scope.items():
            if name.startswith("__"):
                continue
            if inspect.isclass(value) and value.__module__ == self.name:
                self.klass(name, value)
            elif callable(value) and not inspect.isclass(value) and getattr(value, "__module__", None) == self.name:
                self.lines.append("")
                self.function(name, value)
            elif not name.startswith("_") and (kind := self.constant_type(value)):
                self.lines.append("")
                self.lines.append("%s: %s" % (name, kind))
            elif not (name.startswith("_") or inspect.ismodule(value) or callable(value)
                      or isinstance(value, typing.TypeVar)):
                # An object the module makes for itself (its logger, say): its class.
                self.lines.append("")
                self.lines.append("%s: %s" % (name, self.annotation(type(value))))
        if self.types:
            raise StubError("TYPES names what %s does not have: %s"
                            % (self.name, ", ".join(sorted(self.types))))
        out = [HEADER.format(name=self.name)]
        out.extend(sorted(self.imports))
        for name in sorted(self.typevars):
            out.append("")
            out.append('%s = TypeVar("%s")' % (name, name))
        text = "\n".join(out) + "\n" + "\n".join(self.lines) + "\n"
        return re.sub(r"\n{3,}", "\n\n", text)


def docstring(doc, indent):
    """The lines of `doc` as a docstring at `indent` (none for no text)."""
    if not isinstance(doc, str) or not doc.strip():
        return []
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = [(indent + line).rstrip() for line in text.splitlines()]
    lines[0] = indent + '"""' + lines[0][len(indent):]
    lines[-1] += '"""'
    return lines


def definition(head, doc, indent):
    """The lines of a def whose line `head` is at `indent`: its docstring as
    its body, or `...` on the same line when it has none."""
    body = docstring(doc, indent + "    ")
    return [head] + body if body else [head + " ..."]


def stub_path(root, name, package=False):
    """Where the stub of the module `name` goes: <name>.pyi, or the
    __init__.pyi of a package."""
    path = root.joinpath(*name.split("."))
    return path / "__init__.pyi" if package else path.with_suffix(".pyi")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parents[1] / "src"))
    args = parser.parse_args(argv)
    root = pathlib.Path(args.root)
    stale = []
    names = extension_modules()
    unknown = sorted(set(TYPES) - set(names))
    if unknown:
        raise StubError("TYPES names modules that are not extension modules: " + ", ".join(unknown))
    stubs = [(stub_path(root, name),
              lambda name=name: Stub(importlib.import_module(name)).build())
             for name in names]
    stubs += [(stub_path(root, name, package=True),
               lambda name=name: lazy_package_stub(importlib.import_module(name)))
              for name in lazy_packages()]
    for path, build in stubs:
        text = build()
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(str(path))
        else:
            path.write_text(text)
    if stale:
        print("stale stubs (run tools/stubgen.py):", *stale, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
