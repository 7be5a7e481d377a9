// korvantis.agent.scenario.pincase: the constant entry of a scenario.
//
// A Pincase keeps the very object it was given as its `space` and samples
// that object itself. Its dictionary form is written under "constant" and
// read back from "value".
#include "kv.h"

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

  nb::dict ns;
  auto method = [&](const char *name, nb::object fn, std::initializer_list<kv::Param> params) {
    return kv::python_method(m, "Pincase", name, fn, params);
  };
  ns["__init__"] = method("__init__", kv::instance_fn("__init__", &init, nb::arg("text").none()),
                          {{"text"}});
  ns["sample"] = method("sample", kv::instance_fn("sample", &sample), {});
  ns["to_dict"] = method("to_dict", kv::instance_fn("to_dict", &to_dict), {});
  ns["from_dict"] = method(
      "from_dict", kv::instance_fn("from_dict", &from_dict, nb::arg("json_dict").none()),
      {{"json_dict"}});
  ns["__eq__"] =
      method("__eq__", kv::instance_fn("__eq__", &eq, nb::arg("other").none()), {{"other"}});
  kv::make_plain_class(m, "Pincase", ns);
}
