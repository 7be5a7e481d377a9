// korvantis.grpc.server.worldbase: the contract a simulator implements to be
// served over gRPC.
//
// `Worldbase` is an abstract base class (abc.ABC) whose twelve operations are
// all abstract. Their bodies do nothing; `Make` checks that `env_id` is exactly
// a str. Annotations are stored as unevaluated text; every name they use
// resolves in this module's namespace or among the built-ins.
#include "kv.h"

namespace {

using Ann = std::initializer_list<std::pair<const char *, const char *>>;

// Module init assigns this before anything else, because op and op1 read it each time they build a
// method. Calling either helper earlier would hand kv::python_method an empty reference.
kv::Ref g_module;  // this module

// An abstract operation of `self` alone, whose body does nothing.
nb::object op(const char *name, Ann annotations) {
  // The lambda takes self and returns nothing, so an override that reaches this body through
  // super() gets None back, whatever the return annotation says.
  nb::object fn = kv::instance_fn(name, [](nb::handle) {});
  // The abstract mark goes on last, on the finished method object, because that is the object
  // stored in the class namespace and the one ABCMeta inspects. The empty braces mean that there
  // is no parameter besides self.
  return kv::abstract_method(
      kv::python_method(g_module, "Worldbase", name, fn, {}, kv::text_annotations(annotations)));
}

// An abstract operation of `self` and one argument.
template <typename Func>
nb::object op1(const char *name, Func &&body, const char *arg, Ann annotations) {
  // Without .none(), nanobind would refuse a None argument before the body ran. With it, None
  // reaches the body, so Make can raise its own TypeError that names env_id.
  nb::object fn = kv::instance_fn(name, std::forward<Func>(body), nb::arg(arg).none());
  // The argument name goes to nanobind above, for keyword calls, and to the parameter list here.
  // Both come from `arg`, so the two cannot drift apart.
  return kv::abstract_method(kv::python_method(g_module, "Worldbase", name, fn, {{arg}},
                                               kv::text_annotations(annotations)));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  g_module = m;
  // Module globals, in the order a Python module body would bind them.
  nb::object abc = kv::import("abc");
  m.attr("abc") = abc;
  nb::object typing = kv::import("typing");
  // The annotations are text such as "Tuple[Any, Dict[str, Any]]", looked up here when something
  // like typing.get_type_hints evaluates them. Dropping one of these names would not break import,
  // but that later lookup would fail with NameError.
  for (const char *name : {"Any", "Dict", "SupportsFloat", "Tuple"})
    m.attr(name) = typing.attr(name);
  // The short name matters: two annotations below say "gym.Space".
  m.attr("gym") = kv::import("gymnasium");
  m.attr("EnvSpec") = kv::import_attr("gymnasium.envs.registration", "EnvSpec");

  // Shared body of the one-argument operations that check nothing: Step, SetScenario and
  // SetRenderMode. The two handles are self and the argument.
  auto nothing = [](nb::handle, nb::handle) {};
  // The check is on the exact type, so an instance of a str subclass is refused as well as None or
  // bytes. A plain str passes and the body then returns None, although the annotation promises an
  // EnvSpec.
  auto make = [](nb::handle, nb::handle env_id) {
    kv::check_exact(env_id, &PyUnicode_Type, "env_id");
  };

  // The namespace has to be complete before the class is made: ABCMeta works out the set of
  // abstract names once, at class creation, so an operation attached afterwards would not stop
  // instantiation.
  nb::dict ns;
  ns["Make"] = op1("Make", make, "env_id", {{"env_id", "str"}, {"return", "EnvSpec"}});
  ns["ObservationSpaceInfo"] = op("ObservationSpaceInfo", {{"return", "gym.Space"}});
  ns["ActionSpaceInfo"] = op("ActionSpaceInfo", {{"return", "gym.Space"}});
  ns["ActionSpaceSample"] = op("ActionSpaceSample", {{"return", "Any"}});
  ns["Reset"] = op("Reset", {{"return", "Tuple[Any, Dict[str, Any]]"}});
  // Only the result is annotated; `action` has no annotation, so introspection shows it as
  // untyped.
  ns["Step"] = op1("Step", nothing, "action",
                   {{"return", "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"}});
  ns["Close"] = op("Close", {});
  ns["SetScenario"] = op1("SetScenario", nothing, "scenario", {});
  ns["GetScenario"] = op("GetScenario", {});
  ns["SetRenderMode"] = op1("SetRenderMode", nothing, "render_mode", {});
  ns["GetRenderMode"] = op("GetRenderMode", {});
  ns["GetRender"] = op("GetRender", {});

  // The metaclass is passed along with the ABC base, and it is what turns the abstract marks in
  // `ns` into a refusal to instantiate. The class must exist before kv::document, which looks it
  // up by name.
  kv::make_class(m, "Worldbase", abc.attr("ABCMeta"), nb::make_tuple(abc.attr("ABC")), ns);
  kv::document(
      m, "Worldbase",
      "The contract of a simulator served by `Relaygate`: an abstract base class whose twelve\n"
      "operations a subclass overrides (all are abstract, so neither it nor a subclass that\n"
      "leaves one out can be instantiated: TypeError). The servicer makes one instance, with no\n"
      "arguments, and calls each operation by position on gRPC worker threads, several at once\n"
      "when calls overlap; what an operation raises fails that call. The base bodies do\n"
      "nothing and return None.",
      {{"Make",
        "Create the environment named `env_id` and return its spec (a gymnasium `EnvSpec`), which\n"
        "the client reads back as a dict. The base body raises TypeError unless `env_id` is\n"
        "exactly a str."},
       {"ObservationSpaceInfo", "Return the observation space (a gymnasium space)."},
       {"ActionSpaceInfo", "Return the action space (a gymnasium space)."},
       {"ActionSpaceSample", "Return one sample of the action space."},
       {"Reset",
        "Start an episode and return exactly two values: the first observation and the info\n"
        "dict (text keys). Both must be values the wire carries: a numpy scalar other than\n"
        "int32, int64, float64, `str_` or `bytes_` (a float32, a `bool_`) or an int beyond 32\n"
        "bits, alone or in a tuple or dict, fails the call after this operation ran (the client\n"
        "logs the writer's ValueError and gets None); return `float(x)`, `int(x)`, `bool(x)`\n"
        "instead. A list arrives as the numpy array of it (`[1, 'a']` as text)."},
       {"Step",
        "Apply `action` (decoded from the request) and return exactly five values: observation,\n"
        "reward (a number), terminated and truncated (bools) and the info dict (text keys).\n"
        "The observation and the info must be values the wire carries, as for `Reset`: a\n"
        "numpy float32 in the info fails the call after the step. A client's `Simlink.step`\n"
        "computes its own reward and never reads this one (`Simlink.state` does); put the\n"
        "reward into `info` (`float(reward)`) for the client to get it with every step."},
       {"Close",
        "Close the environment; the result is ignored, and later calls reach this instance."},
       {"SetScenario",
        "Take a scenario: `scenario` is the `SetScenarioRequest` message itself, from which\n"
        "`Scenario.from_proto` rebuilds the scenario object. The result is ignored."},
       {"GetScenario",
        "Return the current scenario object (a `Scenario`), which the servicer serializes."},
       {"SetRenderMode",
        "Set the render mode to `render_mode` (the request's text, as sent); the result is\n"
        "ignored."},
       {"GetRenderMode", "Return the current render mode (None for none)."},
       {"GetRender",
        "Return the rendered frame: a value the codec carries (a numpy array, say), or None."}});
}
