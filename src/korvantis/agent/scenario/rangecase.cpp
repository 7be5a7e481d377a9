// korvantis.agent.scenario.rangecase: the continuous-range entry of a scenario.
//
// A Rangecase holds a float32 Box over [low, high] and an optional Gaussian
// jitter. Samples draw once from numpy's global generator (the jitter, drawn
// even when its deviation is 0) and once from the Box's own generator; the
// sum is not clipped to the bounds.
#include "scenarioentry.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref s_np, s_spaces, s_random, s_normal, s_Box, s_float32;
kv::Ref s_low, s_high, s_noise, s_space, s_sample;
kv::Ref k_dtype;
kv::Ref c_zero, c_one;

// float(x) as a typed float parameter takes it: ints, bools and anything with
// __float__ or __index__ pass; texts and None fail with TypeError.
nb::object as_float(nb::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return kv::steal_or_throw(PyFloat_FromDouble(d));
}

// spaces.Box(low, high, dtype=np.float32)
nb::object make_box(nb::handle low, nb::handle high) {
  nb::object box = kv::getattr(global(s_spaces), s_Box);
  nb::object f32 = kv::getattr(global(s_np), s_float32);
  return kv::call_kw(box, {low, high, f32}, k_dtype.h());
}

void init(nb::handle self, nb::handle low, nb::handle high, nb::handle noise) {
  nb::object flow = as_float(low);
  nb::object fhigh = as_float(high);
  kv::setattr(self, s_space, make_box(flow, fhigh));
  kv::setattr(self, s_low, flow);
  kv::setattr(self, s_high, fhigh);
  kv::setattr(self, s_noise, noise);
}

nb::object sample(nb::handle self) {
  nb::object normal = kv::getattr(kv::getattr(global(s_np), s_random), s_normal);
  nb::object jitter = kv::call(normal, {c_zero.h(), kv::getattr(self, s_noise)});
  nb::object space = kv::getattr(self, s_space);
  nb::object draw = kv::call_method(space, s_sample);
  return kv::steal_or_throw(PyNumber_Add(draw.ptr(), jitter.ptr()));
}

nb::object to_dict(nb::handle self) {
  nb::dict out;
  out["low"] = kv::getattr(self, s_low);
  out["high"] = kv::getattr(self, s_high);
  out["noise"] = kv::getattr(self, s_noise);
  out["shape"] = c_one.h();
  return std::move(out);
}

// The dictionary is not read: the space is rebuilt over the current bounds.
void from_dict(nb::handle self, nb::handle) {
  nb::object low = kv::getattr(self, s_low);
  nb::object high = kv::getattr(self, s_high);
  kv::setattr(self, s_space, make_box(low, high));
}

// `low` equal, then `high` equal; the first false result is returned as is.
nb::object eq(nb::handle self, nb::handle other) {
  nb::object a = kv::getattr(self, s_low);
  nb::object b = kv::getattr(other, s_low);
  nb::object first = kv::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!kv::truth(first)) return first;
  nb::object c = kv::getattr(self, s_high);
  nb::object d = kv::getattr(other, s_high);
  return kv::steal_or_throw(PyObject_RichCompare(c.ptr(), d.ptr(), Py_EQ));
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  s_np = kv::intern("np");
  s_spaces = kv::intern("spaces");
  s_random = kv::intern("random");
  s_normal = kv::intern("normal");
  s_Box = kv::intern("Box");
  s_float32 = kv::intern("float32");
  s_low = kv::intern("low");
  s_high = kv::intern("high");
  s_noise = kv::intern("noise");
  s_space = kv::intern("space");
  s_sample = kv::intern("sample");
  k_dtype = kv::names({"dtype"});
  c_zero = nb::int_(0);
  c_one = nb::int_(1);

  m.attr("np") = kv::import("numpy");
  m.attr("spaces") = kv::import_attr("gymnasium", "spaces");

  nb::object noise_default = nb::float_(0.0);
  kv::scenario_entry::make_class(
      m, "Rangecase",
      kv::instance_fn("__init__", &init, nb::arg("low").none(), nb::arg("high").none(),
                      nb::arg("noise").none() = 0.0),
      {{"low"}, {"high"}, {"noise", noise_default}}, {sample, to_dict, from_dict, eq});
  kv::document(
      m, "Rangecase",
      "A continuous-range entry of a scenario: `low` and `high` (taken as floats), `noise`, the\n"
      "standard deviation of a Gaussian jitter added to every sample (default 0.0, kept as\n"
      "given), and `space`, a float32 gymnasium `Box` over [low, high] of shape (1,). The\n"
      "constructor raises TypeError for a bound with no float conversion (a text, None). Equal\n"
      "to another entry whose `low` and then `high` are equal (`noise` is not compared); not\n"
      "hashable.",
      {{"sample",
        "Return a draw of `space` plus one draw of numpy's global `np.random.normal(0, noise)`:\n"
        "a one-element float32 array, not clipped to the bounds. The global generator is drawn\n"
        "from on every call, also when `noise` is 0.0; a negative `noise` raises numpy's\n"
        "ValueError."},
       {"to_dict",
        "Return a new dictionary {\"low\": low, \"high\": high, \"noise\": noise, \"shape\": 1}."},
       {"from_dict",
        "Make `space` a new `Box` over the current `low` and `high` and return None; `json_dict`\n"
        "is not read."}});
}
