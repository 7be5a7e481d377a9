// The making of a scenario entry class (korvantis.agent.scenario.choicecase,
// pincase and rangecase): a plain class of its own __init__ and the four
// operations every entry has, sample(self), to_dict(self),
// from_dict(self, json_dict) and __eq__(self, other), each introspecting like
// a function written in the class body (kv::python_method).
#pragma once

#include "kv.h"

namespace kv::scenario_entry {

struct Operations {
  nb::object (*sample)(nb::handle self);
  nb::object (*to_dict)(nb::handle self);
  void (*from_dict)(nb::handle self, nb::handle json_dict);
  nb::object (*eq)(nb::handle self, nb::handle other);
};

// The class `cls` of module `m`, with `init_fn` (of the parameters
// `init_params` after self) as its __init__; bound as a module attribute.
inline nb::object make_class(nb::module_ &m, const char *cls, nb::handle init_fn,
                             std::initializer_list<Param> init_params, const Operations &ops) {
  auto method = [&](const char *name, nb::handle fn, std::initializer_list<Param> params) {
    return python_method(m, cls, name, fn, params);
  };
  nb::dict ns;
  ns["__init__"] = method("__init__", init_fn, init_params);
  ns["sample"] = method("sample", instance_fn("sample", ops.sample), {});
  ns["to_dict"] = method("to_dict", instance_fn("to_dict", ops.to_dict), {});
  ns["from_dict"] = method(
      "from_dict", instance_fn("from_dict", ops.from_dict, nb::arg("json_dict").none()),
      {{"json_dict"}});
  ns["__eq__"] =
      method("__eq__", instance_fn("__eq__", ops.eq, nb::arg("other").none()), {{"other"}});
  return make_plain_class(m, cls, ns);
}

}  // namespace kv::scenario_entry
