// korvantis.utils.recipepacker: the writer of environment specs.
//
// `Recipepacker.serialize` turns a gymnasium `EnvSpec` into the `DataType`
// message of a mapping of ten of its attributes, in a fixed order; anything
// else gives None. The module globals `Valuepacker` and `EnvSpec` are read at
// call time.
//
// gymnasium 1.x dropped two of the ten attributes from `EnvSpec`
// (`autoreset`, `apply_api_compatibility`). Where the installed `EnvSpec`
// class has no such attribute, a spec that lacks it is written with the value
// gymnasium 0.29 gives a spec that does not set it (False); a spec that has it
// (a subclass, say) is read as usual. Where the installed class has it, every
// attribute is read, and a spec that lacks one fails at that attribute.
#include "kv.h"

namespace {

kv::Globals global;  // this module's globals, read at call time

constexpr int kKeys = 10;
const char *const key_names[kKeys] = {"id",
                                      "entry_point",
                                      "reward_threshold",
                                      "nondeterministic",
                                      "max_episode_steps",
                                      "order_enforce",
                                      "autoreset",
                                      "disable_env_checker",
                                      "apply_api_compatibility",
                                      "kwargs"};
// The attributes gymnasium 1.x dropped; 0.29 gives both False when unset.
const char *const dropped_names[] = {"autoreset", "apply_api_compatibility"};
kv::Ref keys[kKeys];
bool dropped[kKeys];  // the installed EnvSpec class lacks this attribute
kv::Ref s_Valuepacker, s_EnvSpec, a_serialize;

nb::object attribute(nb::handle spec, int i) {
  if (!dropped[i]) return kv::getattr(spec, keys[i]);
  PyObject *value = PyObject_GetAttr(spec.ptr(), keys[i].ptr());
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::bool_(false);
}

nb::object serialize(nb::handle data) {
  nb::object env_spec = global(s_EnvSpec);
  if (!kv::isinstance(data, env_spec)) return nb::none();
  nb::object mapping = kv::steal_or_throw(PyDict_New());
  for (int i = 0; i < kKeys; ++i) {
    nb::object value = attribute(data, i);
    if (PyDict_SetItem(mapping.ptr(), keys[i].ptr(), value.ptr()) < 0) throw nb::python_error();
  }
  nb::object vp = global(s_Valuepacker);
  nb::object fn = kv::getattr(vp, a_serialize);
  return kv::call(fn, {mapping});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  m.attr("Valuepacker") = kv::import_sibling(m, "valuepacker", "Valuepacker");
  nb::object env_spec = kv::import_attr("gymnasium.envs.registration", "EnvSpec");
  m.attr("EnvSpec") = env_spec;

  for (int i = 0; i < kKeys; ++i) {
    keys[i] = kv::intern(key_names[i]);
    dropped[i] = false;
    for (const char *name : dropped_names)
      if (std::strcmp(key_names[i], name) == 0) dropped[i] = !nb::hasattr(env_spec, name);
  }
  s_Valuepacker = kv::intern("Valuepacker");
  s_EnvSpec = kv::intern("EnvSpec");
  a_serialize = kv::intern("serialize");

  nb::object fn = kv::unary_fn("serialize", "data", serialize);
  nb::dict ns;
  ns["serialize"] =
      kv::as_staticmethod(kv::static_operation(m, "Recipepacker", "serialize", fn, {{"data"}}));
  kv::make_plain_class(m, "Recipepacker", ns);
  kv::document(
      m, "Recipepacker",
      "Writes gymnasium environment specs (`EnvSpec`) as version-1 API messages: the host's\n"
      "answer to `Make`. Stateless; the operation is static.",
      {{"serialize",
        "Return the `DataType` map message of ten attributes of the environment spec `data`:\n"
        "id, entry_point, reward_threshold, nondeterministic, max_episode_steps, order_enforce,\n"
        "autoreset, disable_env_checker, apply_api_compatibility and kwargs (autoreset and\n"
        "apply_api_compatibility as False where the installed gymnasium's `EnvSpec` has no such\n"
        "attribute). Returns None when `data` is not an `EnvSpec`. Raises ValueError\n"
        "\"[Serializer] Unsupported Type: ...\" for an attribute value the value writer does not\n"
        "take (a callable entry point, say), and AttributeError for a spec that lacks one."}});
}
