// korvantis.utils.recipepacker: the writer of environment specs.
//
// `Recipepacker.serialize` turns a gymnasium `EnvSpec` into the `DataType`
// message of a mapping of ten of its attributes, in a fixed order; anything
// else gives None. The module globals `Valuepacker` and `EnvSpec` are read at
// call time.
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
kv::Ref keys[kKeys];
kv::Ref s_Valuepacker, s_EnvSpec, a_serialize;

nb::object serialize(nb::handle data) {
  nb::object env_spec = global(s_EnvSpec);
  if (!kv::isinstance(data, env_spec)) return nb::none();
  nb::object mapping = kv::steal_or_throw(PyDict_New());
  for (const kv::Ref &key : keys) {
    nb::object value = kv::getattr(data, key);
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  }
  nb::object vp = global(s_Valuepacker);
  nb::object fn = kv::getattr(vp, a_serialize);
  return kv::call(fn, {mapping});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  m.attr("Valuepacker") = kv::import_sibling(m, "valuepacker", "Valuepacker");
  m.attr("EnvSpec") = kv::import_attr("gymnasium.envs.registration", "EnvSpec");

  for (int i = 0; i < kKeys; ++i) keys[i] = kv::intern(key_names[i]);
  s_Valuepacker = kv::intern("Valuepacker");
  s_EnvSpec = kv::intern("EnvSpec");
  a_serialize = kv::intern("serialize");

  nb::object fn = kv::unary_fn("serialize", "data", serialize);
  nb::dict ns;
  ns["serialize"] =
      kv::as_staticmethod(kv::static_operation(m, "Recipepacker", "serialize", fn, {{"data"}}));
  kv::make_plain_class(m, "Recipepacker", ns);
}
