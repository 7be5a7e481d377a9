// korvantis.agent.scenario.pincase: the constant entry of a scenario.
//
// A Pincase keeps the very object it was given as its `space` and samples
// that object itself. Its dictionary form is written under "constant" and
// read back from "value".
#include "scenarioentry.h"

namespace {

kv::Ref s_space, s_value;

void init(nb::handle self, nb::handle text) { kv::setattr(self, s_space, text); }

nb::object sample(nb::handle self) { return kv::getattr(self, s_space); }

nb::object to_dict(nb::handle self) {
  nb::dict out;
  out["constant"] = kv::getattr(self, s_space);
  return std::move(out);
}

void from_dict(nb::handle self, nb::handle json_dict) {
  nb::object value = kv::getitem(json_dict, s_value);
  kv::setattr(self, s_space, value);
}

nb::object eq(nb::handle self, nb::handle other) {
  nb::object a = kv::getattr(self, s_space);
  nb::object b = kv::getattr(other, s_space);
  return kv::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  s_space = kv::intern("space");
  s_value = kv::intern("value");

  kv::scenario_entry::make_class(
      m, "Pincase", kv::instance_fn("__init__", &init, nb::arg("text").none()), {{"text"}},
      {sample, to_dict, from_dict, eq});
  kv::document(
      m, "Pincase",
      "A constant entry of a scenario: `space` holds the very object given to the constructor\n"
      "(`text`, any object), which every sample returns. Equal to another entry whose `space`\n"
      "is equal; not hashable.",
      {{"sample", "Return the constant (`space`) itself, not a copy."},
       {"to_dict", "Return a new dictionary {\"constant\": space}, the constant as it is."},
       {"from_dict",
        "Set the constant (`space`) to `json_dict[\"value\"]` and return None. The key read is\n"
        "\"value\", not the \"constant\" that `to_dict` writes: raises KeyError when \"value\" is\n"
        "missing."}});
}
