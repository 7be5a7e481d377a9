// korvantis.agent.scenario.choicecase: the discrete-choice entry of a scenario.
//
// A Choicecase holds the number of options, exactly an int, and a gymnasium
// Discrete over 0 .. options - 1 that draws its samples.
#include "scenarioentry.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref s_Discrete, s_options, s_space, s_sample, s_n;

// Store `options`, then build the space from the stored value.
void set_options(nb::handle self, nb::handle options) {
  kv::setattr(self, s_options, options);
  nb::object stored = kv::getattr(self, s_options);
  kv::setattr(self, s_space, kv::call(global(s_Discrete), {stored}));
}

void init(nb::handle self, nb::handle options) {
  kv::check_exact(options, &PyLong_Type, "options");
  set_options(self, options);
}

nb::object sample(nb::handle self) {
  nb::object space = kv::getattr(self, s_space);
  return kv::call_method(space, s_sample);
}

nb::object to_dict(nb::handle self) {
  nb::dict out;
  out["options"] = kv::getattr(self, s_options);
  return std::move(out);
}

// Takes "options" as it is, without the constructor's type test.
void from_dict(nb::handle self, nb::handle json_dict) {
  nb::object options = kv::getitem(json_dict, s_options);
  set_options(self, options);
}

// `options` equal, then the spaces' sizes equal; the first false result is
// returned as is.
nb::object eq(nb::handle self, nb::handle other) {
  nb::object a = kv::getattr(self, s_options);
  nb::object b = kv::getattr(other, s_options);
  nb::object first = kv::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!kv::truth(first)) return first;
  nb::object c = kv::getattr(kv::getattr(self, s_space), s_n);
  nb::object d = kv::getattr(kv::getattr(other, s_space), s_n);
  return kv::steal_or_throw(PyObject_RichCompare(c.ptr(), d.ptr(), Py_EQ));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  s_Discrete = kv::intern("Discrete");
  s_options = kv::intern("options");
  s_space = kv::intern("space");
  s_sample = kv::intern("sample");
  s_n = kv::intern("n");

  m.attr("Discrete") = kv::import_attr("gymnasium.spaces", "Discrete");

  kv::scenario_entry::make_class(
      m, "Choicecase", kv::instance_fn("__init__", &init, nb::arg("options").none()),
      {{"options"}}, {sample, to_dict, from_dict, eq});
  kv::document(
      m, "Choicecase",
      "A discrete-choice entry of a scenario: `options`, the number of choices, and `space`, a\n"
      "gymnasium `Discrete` over 0 .. options - 1 that draws the samples. The constructor takes\n"
      "`options` only as exactly an int: anything else (a bool, a float, None, a numpy integer)\n"
      "raises TypeError \"Argument 'options' has incorrect type (expected int, got ...)\", and\n"
      "gymnasium's error for a count below 1 comes after `options` is stored. Equal to another\n"
      "entry with equal `options` and an equal space size `n`; not hashable.",
      {{"sample",
        "Return a draw of `space`, an integer from 0 to options - 1 (from the space's own\n"
        "generator)."},
       {"to_dict", "Return a new dictionary {\"options\": options}."},
       {"from_dict",
        "Set `options` to `json_dict[\"options\"]`, as it is (no type test), make `space` a new\n"
        "`Discrete` of that many values and return None. Raises KeyError when \"options\" is\n"
        "missing, and gymnasium's error for a value it makes no space of (after `options` is\n"
        "stored)."}});
}
