// korvantis.agent.scenario.scenario: a keyed set of scenario entries.
//
// A Scenario is declared from a mapping of short declarations (two-item
// lists are ranges, other lists choices, texts and numbers constants, entry
// objects kept as they are), sampled into concrete values, compared key by
// key from the left, and read back from the JSON rendering of the protobuf
// message that carries it.
#include "kv.h"

namespace {

// Builds the Python class Scenario out of plain C++ functions that work on instance attributes.
// What they share is the attribute state, a dict from key to entry: construct_gym_space fills it
// from declarations, and from_json writes into it from parsed text. Sampling, comparison and
// to_json then walk that dict in insertion order. Steps from one method to another go through
// Python calls and globals looked up at call time, so a rebound name takes effect. The module
// block must run first, since it fills the names and constants that the functions use.
kv::Globals global;  // this module's globals, read at call time
kv::Ref g_builtins;

// Names looked up in this module's globals when a function runs. s_spaces serves twice: as the
// gymnasium global in process_value and as the JSON key in from_json.
kv::Ref s_json, s_uuid, s_np, s_MessageToJson, s_spaces, s_Rangecase, s_Choicecase, s_Pincase,
    s_telemetry, s_Scenario;
kv::Ref s_uuid4, s_loads, s_random, s_normal, s_Box, s_track, s_print;
kv::Ref s_id, s_state, s_noise, s_reward_threshold, s_construct_gym_space, s_sample,
    s_sample_sub_space, s_items, s_keys, s_values, s_to_dict, s_from_json, s_from_dict;
kv::Ref s_scenario, s_box, s_low, s_high, s_discrete, s_n, s_constant, s_input_dict;
// Python constants made once and shared by all calls; they are immutable. c_zero is both the mean
// of the jitter and the index of the first JSON bound.
kv::Ref c_zero, c_noise0, c_shape1, c_event;

const char *kMultiple = "Multiple definitions for keyed entry";
const char *kBackwards =
    "Space declaration is backwards! Please order values from least to greatest";

// ------------------------------------------------------------------ helpers

bool has_item(nb::handle container, nb::handle key) {
  // The C call answers 1, 0 or -1. The -1 means a Python error is pending and must be thrown
  // before the result is read as a bool, or a failure would count as found.
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// The Python error must be set first, because nb::python_error takes over whatever error is
// pending when it is built.
[[noreturn]] void raise_exception(const char *message) {
  PyErr_SetString(PyExc_Exception, message);
  throw nb::python_error();
}

// The item of a list at `index`, raising IndexError as `value[index]` would.
nb::object list_item(nb::handle list, Py_ssize_t index) {
  // PyList_GetItem does not count negative indexes from the end; -1 is an IndexError too. Taking
  // an own reference keeps the item alive even if Python code run later changes the list.
  PyObject *item = PyList_GetItem(list.ptr(), index);  // borrowed; sets IndexError
  if (!item) throw nb::python_error();
  return nb::borrow(item);
}

nb::object gaussian(nb::handle scale) {
  nb::object normal = kv::getattr(kv::getattr(global(s_np), s_random), s_normal);
  return kv::call(normal, {c_zero.h(), scale});
}

// ------------------------------------------------------------------ declaration

void init(nb::handle self, nb::handle input_dict, nb::handle noise, nb::handle reward_threshold) {
  // The id and an empty state exist before the declarations are read. If those are refused, the
  // constructor ends there: noise and reward_threshold are not set and no event is sent.
  kv::setattr(self, s_id, kv::call(kv::getattr(global(s_uuid), s_uuid4), {}));
  kv::setattr(self, s_state, nb::dict());
  kv::call_method(self, s_construct_gym_space, {input_dict});
  kv::setattr(self, s_noise, noise);
  kv::setattr(self, s_reward_threshold, reward_threshold);

  // The event goes out last, once the instance is complete. It carries the caller's mapping rather
  // than state, so it also shows declarations that got no entry.
  nb::dict properties;
  properties[s_id.h()] = kv::getattr(self, s_id);
  properties[s_input_dict.h()] = input_dict;
  nb::object track = kv::getattr(global(s_telemetry), s_track);
  kv::call(track, {c_event.h(), properties});
}

// Collects the entries in a local dict and stores it on the instance after the loop, so an
// exception halfway leaves the previous state in place. A second call replaces the entries rather
// than adding to them.
void construct_gym_space(nb::handle self, nb::handle input_dict) {
  nb::dict state;
  nb::object items = kv::iter(kv::call_method(input_dict, s_items));
  while (nb::object item = kv::next(items)) {
    auto [key, value] = kv::unpack_pair(item);
    // A plain dict cannot repeat a key, but another object's items can. The test looks at keys
    // already stored, so the pairs (a, None), (a, 3) pass and give a the constant 3, while (a, 3),
    // (a, None) raise.
    int seen = PyDict_Contains(state.ptr(), key.ptr());
    if (seen < 0) throw nb::python_error();  // unhashable key
    if (seen) raise_exception(kMultiple);
    nb::object entry;
    // Only lists count here: a tuple such as (0, 5) matches none of the branches and gets no
    // entry.
    if (PyList_Check(value.ptr())) {
      // The length picks the case: [0, 5] becomes Rangecase(0, 5, 0.0) and [4] becomes
      // Choicecase(4). An empty list takes the second branch too, where list_item raises
      // IndexError.
      if (PyList_GET_SIZE(value.ptr()) == 2) {
        nb::object low = list_item(value, 0);
        nb::object high = list_item(value, 1);
        // The comparison is Python's own, so equal bounds pass, [2, 2] being a range of one value,
        // and bounds without an order, such as 1 and a text, raise TypeError.
        if (kv::truth(kv::steal_or_throw(PyObject_RichCompare(low.ptr(), high.ptr(), Py_GT)))) {
          raise_exception(kBackwards);
        }
        // The entry's own noise stays 0.0; the jitter of a range comes from the scenario's noise
        // in sample_sub_space.
        entry = kv::call(global(s_Rangecase), {low, high, c_noise0.h()});
      } else {
        entry = kv::call(global(s_Choicecase), {list_item(value, 0)});
      }
    } else if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
               PyFloat_Check(value.ptr())) {
      // bool is a subclass of int, so True becomes a constant. numpy's float64 is a subclass of
      // float and passes as well, but its float32 and int64 are not and get no entry.
      entry = kv::call(global(s_Pincase), {value});
    } else if (kv::isinstance(value, global(s_Rangecase)) ||
               kv::isinstance(value, global(s_Choicecase)) ||
               kv::isinstance(value, global(s_Pincase))) {
      // The same object is stored, not a copy, so scenarios declared with one entry object share
      // it. Skill's from_dict relies on this branch to hand over entries it has already built.
      entry = value;
    } else {
      continue;  // no entry for this declaration
    }
    if (PyDict_SetItem(state.ptr(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
  }
  kv::setattr(self, s_state, state);
}

// ------------------------------------------------------------------ sampling

nb::object sample(nb::handle self) {
  nb::dict out;
  // Walks the live state, so an override of sample_sub_space that adds or removes keys would make
  // the dict iterator raise RuntimeError.
  nb::object keys = kv::iter(kv::getattr(self, s_state));
  while (nb::object key = kv::next(keys)) {
    nb::object value = kv::call_method(self, s_sample_sub_space, {key});
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  }
  return std::move(out);
}

nb::object sample_sub_space(nb::handle self, nb::handle key) {
  nb::object entry = kv::getitem(kv::getattr(self, s_state), key);
  if (kv::isinstance(entry, global(s_Rangecase))) {
    // The jitter is drawn before the entry's own sample. If that sample uses numpy's global
    // generator too, swapping the lines changes the values got from a given seed.
    nb::object jitter = gaussian(kv::getattr(self, s_noise));
    nb::object drawn = kv::call_method(entry, s_sample);
    // Nothing clips the sum: for the range 0 to 5, a sample of 4.9 with a jitter of 0.3 gives 5.2,
    // outside the bounds.
    return kv::steal_or_throw(PyNumber_Add(drawn.ptr(), jitter.ptr()));
  }
  if (kv::isinstance(entry, global(s_Pincase)) || kv::isinstance(entry, global(s_Choicecase))) {
    return kv::call_method(entry, s_sample);
  }
  // Reached for the None that from_json stores when a space has no matching entry, so such a key
  // still appears in a sample.
  return entry;
}

// Prints one sample, one line per key, and returns a fresh one.
nb::object items(nb::handle self) {
  nb::object shown = kv::call_method(self, s_sample);
  // Read from builtins at each call, so a replaced print is honoured.
  nb::object print = kv::getattr(g_builtins.h(), s_print);
  nb::object pairs = kv::iter(kv::call_method(shown, s_items));
  while (nb::object item = kv::next(pairs)) {
    auto [key, value] = kv::unpack_pair(item);
    kv::call(print, {key, value});
  }
  return kv::call_method(self, s_sample);
}

nb::object get_reward_threshold(nb::handle self) { return kv::getattr(self, s_reward_threshold); }

// Only the keys on the left are tested, so the comparison is one-sided.
bool eq(nb::handle self, nb::handle other) {
  // With {a: 1} on the left and {a: 1, b: 2} on the right the result is true; with the sides
  // swapped, b is missing and it is false.
  nb::object pairs = kv::iter(kv::call_method(kv::getattr(self, s_state), s_items));
  while (nb::object item = kv::next(pairs)) {
    auto [key, entry] = kv::unpack_pair(item);
    nb::object keys = kv::call_method(kv::getattr(other, s_state), s_keys);
    // The key is tested before it is read, so a missing key means unequal rather than a KeyError.
    if (!has_item(keys, key)) return false;
    nb::object theirs = kv::getitem(kv::getattr(other, s_state), key);
    // The entries' own classes decide what unequal means. Two None entries count as equal.
    if (kv::truth(kv::steal_or_throw(PyObject_RichCompare(entry.ptr(), theirs.ptr(), Py_NE)))) {
      return false;
    }
  }
  return true;
}

// Per key, the entry's dictionary form; an entry that the read-back could not
// make (None) stays None.
nb::object to_json(nb::handle self) {
  nb::dict out;
  nb::object pairs = kv::iter(kv::call_method(kv::getattr(self, s_state), s_items));
  while (nb::object item = kv::next(pairs)) {
    auto [key, entry] = kv::unpack_pair(item);
    // None has no to_dict, so without this test a scenario read back with a space of another kind
    // could not be written out.
    nb::object form = entry.is_none() ? nb::none() : kv::call_method(entry, s_to_dict);
    if (PyDict_SetItem(out.ptr(), key.ptr(), form.ptr()) < 0) throw nb::python_error();
  }
  return std::move(out);
}

// ------------------------------------------------------------------ static operations

nb::object process_value(nb::handle value) {
  // Works on one declaration and stores nothing; unlike construct_gym_space it gives gymnasium
  // spaces, not entries. [1, 4] becomes a Box from 1 to 4, and both [3] and 3 become a Box from 3
  // to 3.
  if (PyList_Check(value.ptr())) {
    nb::object low = list_item(value, 0);
    // Without a second bound the first serves as both, which also lets the order test below pass.
    nb::object high = PyList_GET_SIZE(value.ptr()) == 2 ? list_item(value, 1) : low;
    if (kv::truth(kv::steal_or_throw(PyObject_RichCompare(low.ptr(), high.ptr(), Py_GT)))) {
      raise_exception(kBackwards);
    }
    return kv::call(kv::getattr(global(s_spaces), s_Box), {low, high, c_shape1.h()});
  }
  if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
    return kv::call(kv::getattr(global(s_spaces), s_Box), {value, value, c_shape1.h()});
  }
  return nb::none();
}

// One Space object of the JSON rendering to an entry, or None.
nb::object from_dict(nb::handle value) {
  // Expects {"box": {"low": {"values": [0]}, "high": {"values": [5]}}}, which gives Rangecase(0,
  // 5, 0.0). Further numbers in a bound are not looked at.
  if (has_item(kv::call_method(value, s_keys), s_box)) {
    nb::object box = kv::getitem(value, s_box);
    nb::object zero = c_zero.obj();
    nb::object low = kv::getitem(kv::getitem(kv::getitem(box, s_low), s_values), zero);
    nb::object high = kv::getitem(kv::getitem(kv::getitem(box, s_high), s_values), zero);
    return kv::call(global(s_Rangecase), {low, high, c_noise0.h()});
  }
  if (has_item(kv::call_method(value, s_keys), s_constant)) {
    // An empty constant, with no DataType or with no member set, has no value.
    nb::object outer = kv::getitem(value, s_constant);
    // The key occurs at two levels. {"constant": {"constant": {"x": 3}}} leads to the member
    // mapping {"x": 3}, whose first value, 3, becomes the Pincase; the member's name plays no
    // part.
    if (!has_item(kv::call_method(outer, s_keys), s_constant)) return nb::none();
    nb::object held = kv::getitem(outer, s_constant);
    // kv::next gives an empty object when nothing is left, which is how a constant without a
    // member is recognised.
    nb::object first = kv::next(kv::iter(kv::call_method(held, s_values)));
    if (!first) return nb::none();
    return kv::call(global(s_Pincase), {first});
  }
  if (has_item(kv::call_method(value, s_keys), s_discrete)) {
    // {"discrete": {"n": 3}} gives Choicecase(3). protobuf's JSON form writes 64-bit integers as
    // text, and n is passed on unconverted.
    nb::object n = kv::getitem(kv::getitem(value, s_discrete), s_n);
    return kv::call(global(s_Choicecase), {n});
  }
  // None rather than an exception: from_json then keeps the key, with no entry behind it.
  return nb::none();
}

nb::object from_json(nb::handle json_file) {
  // An empty declaration gives an instance with its id and the default noise and threshold, which
  // the loop then fills.
  nb::object scenario = kv::call(global(s_Scenario), {nb::dict()});
  nb::object parsed = kv::call(kv::getattr(global(s_json), s_loads), {json_file});
  // protobuf leaves empty maps out of its JSON by default, so a scenario without entries has no
  // "spaces" key and this lookup raises KeyError.
  nb::object spaces = kv::getitem(kv::getitem(parsed, s_scenario), s_spaces);
  nb::object pairs = kv::iter(kv::call_method(spaces, s_items));
  while (nb::object item = kv::next(pairs)) {
    auto [key, space] = kv::unpack_pair(item);
    nb::object entry = kv::call_method(global(s_Scenario), s_from_dict, {space});
    // Entries go straight into state, past construct_gym_space, which would have dropped a None.
    // If a key occurs twice in one JSON object, json.loads has already kept the last one.
    if (PyObject_SetItem(kv::getattr(scenario, s_state).ptr(), key.ptr(), entry.ptr()) < 0) {
      throw nb::python_error();
    }
  }
  return scenario;
}

// MessageToJson turns field names into lowerCamelCase by default; the single-word names read here
// stay as they are, and map keys are data that it does not rename.
nb::object from_proto(nb::handle proto) {
  nb::object text = kv::call(global(s_MessageToJson), {proto});
  return kv::call_method(global(s_Scenario), s_from_json, {text});
}

}  // namespace

// Names and constants come first, then the module globals, then the class, because functions
// called through the class use both.
KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  g_builtins = kv::import("builtins");

  s_json = kv::intern("json");
  s_uuid = kv::intern("uuid");
  s_np = kv::intern("np");
  s_MessageToJson = kv::intern("MessageToJson");
  s_spaces = kv::intern("spaces");
  s_Rangecase = kv::intern("Rangecase");
  s_Choicecase = kv::intern("Choicecase");
  s_Pincase = kv::intern("Pincase");
  s_telemetry = kv::intern("telemetry");
  s_Scenario = kv::intern("Scenario");
  s_uuid4 = kv::intern("uuid4");
  s_loads = kv::intern("loads");
  s_random = kv::intern("random");
  s_normal = kv::intern("normal");
  s_Box = kv::intern("Box");
  s_track = kv::intern("track");
  s_print = kv::intern("print");
  s_id = kv::intern("id");
  s_state = kv::intern("state");
  s_noise = kv::intern("noise");
  s_reward_threshold = kv::intern("reward_threshold");
  s_construct_gym_space = kv::intern("construct_gym_space");
  s_sample = kv::intern("sample");
  s_sample_sub_space = kv::intern("sample_sub_space");
  s_items = kv::intern("items");
  s_keys = kv::intern("keys");
  s_values = kv::intern("values");
  s_to_dict = kv::intern("to_dict");
  s_from_json = kv::intern("from_json");
  s_from_dict = kv::intern("from_dict");
  s_scenario = kv::intern("scenario");
  s_box = kv::intern("box");
  s_low = kv::intern("low");
  s_high = kv::intern("high");
  s_discrete = kv::intern("discrete");
  s_n = kv::intern("n");
  s_constant = kv::intern("constant");
  s_input_dict = kv::intern("input_dict");
  c_zero = nb::int_(0);
  c_noise0 = nb::float_(0.0);
  c_shape1 = nb::make_tuple(1);
  c_event = nb::str("scenario_created");

  // These attributes are what global(...) finds at call time, so they must match the interned
  // names above. Rebinding one, say np, changes what the functions use.
  m.attr("json") = kv::import("json");
  m.attr("uuid") = kv::import("uuid");
  m.attr("np") = kv::import("numpy");
  m.attr("MessageToJson") = kv::import_attr("google.protobuf.json_format", "MessageToJson");
  m.attr("spaces") = kv::import_attr("gymnasium", "spaces");
  m.attr("Rangecase") = kv::import_sibling(m, "rangecase", "Rangecase");
  m.attr("Choicecase") = kv::import_sibling(m, "choicecase", "Choicecase");
  m.attr("Pincase") = kv::import_sibling(m, "pincase", "Pincase");
  nb::object telemetry_util = kv::import("korvantis.utils.telemetry");
  m.attr("telemetry_util") = telemetry_util;
  m.attr("telemetry") = kv::call(telemetry_util.attr("create"), {m.attr("__name__")});

  nb::dict ns;
  auto method = [&](const char *name, nb::object fn, std::initializer_list<kv::Param> params) {
    return kv::python_method(m, "Scenario", name, fn, params);
  };
  // Takes a plain function pointer with one argument, which is why the static operations share
  // that signature. They get no instance; where they need the class they reach it through the
  // global Scenario.
  auto static_op = [&](const char *name, const char *param, nb::object (*impl)(nb::handle)) {
    return kv::as_staticmethod(
        kv::static_operation(m, "Scenario", name, kv::unary_fn(name, param, impl), {{param}}));
  };
  // The defaults are written twice, here for the Python-level signature and in nb::arg for the
  // binding; change them together.
  nb::object noise_default = nb::float_(0.0), threshold_default = nb::int_(1);
  ns["__init__"] = method(
      "__init__",
      kv::instance_fn("__init__", &init, nb::arg("input_dict").none(),
                      nb::arg("noise").none() = 0.0, nb::arg("reward_threshold").none() = 1),
      {{"input_dict"}, {"noise", noise_default}, {"reward_threshold", threshold_default}});
  ns["construct_gym_space"] = method(
      "construct_gym_space",
      kv::instance_fn("construct_gym_space", &construct_gym_space, nb::arg("input_dict").none()),
      {{"input_dict"}});
  ns["sample"] = method("sample", kv::instance_fn("sample", &sample), {});
  ns["sample_sub_space"] = method(
      "sample_sub_space",
      kv::instance_fn("sample_sub_space", &sample_sub_space, nb::arg("key").none()), {{"key"}});
  ns["items"] = method("items", kv::instance_fn("items", &items), {});
  ns["get_reward_threshold"] = method(
      "get_reward_threshold", kv::instance_fn("get_reward_threshold", &get_reward_threshold), {});
  // A class that defines __eq__ without __hash__ gets None as its __hash__ from Python, so
  // instances cannot be dict keys or set members.
  ns["__eq__"] =
      method("__eq__", kv::instance_fn("__eq__", &eq, nb::arg("other").none()), {{"other"}});
  ns["to_json"] = method("to_json", kv::instance_fn("to_json", &to_json), {});
  ns["process_value"] = static_op("process_value", "value", process_value);
  ns["from_json"] = static_op("from_json", "json_file", from_json);
  ns["from_proto"] = static_op("from_proto", "proto", from_proto);
  ns["from_dict"] = static_op("from_dict", "value", from_dict);
  kv::make_plain_class(m, "Scenario", ns);
  kv::document(
      m, "Scenario",
      "A keyed set of scenario entries (`Rangecase`, `Choicecase`, `Pincase`) with a noise level\n"
      "and a reward threshold: declared from a mapping, sampled into concrete values, compared,\n"
      "and read back from the JSON rendering of the message that carries it.\n"
      "\n"
      "Scenario(input_dict, noise=0.0, reward_threshold=1) gives it a new `id` (a uuid4), builds\n"
      "`state` from the declarations of `input_dict` (see `construct_gym_space`), keeps `noise`,\n"
      "the deviation of the jitter that sampling adds to every range entry, and\n"
      "`reward_threshold`, and sends the telemetry event \"scenario_created\". It is equal to\n"
      "`other` when every key of its own `state` is in `other.state` with an equal entry (only\n"
      "its own keys are tested; `id`, `noise` and `reward_threshold` are not compared); not\n"
      "hashable.",
      {{"construct_gym_space",
        "Replace `state` with the entries declared by `input_dict`'s items, in order, and return\n"
        "None. A list of two items gives a `Rangecase` from the first to the second (noise 0.0),\n"
        "a list of any other length a `Choicecase` of its first item, a text, an int (a bool\n"
        "too) or a float a `Pincase`, an entry object itself; any other value is left out.\n"
        "Raises Exception \"Space declaration is backwards! Please order values from least to\n"
        "greatest\" for a range whose first item is the greater, Exception \"Multiple definitions\n"
        "for keyed entry\" for a key given twice, and what an entry's constructor raises\n"
        "(IndexError for an empty list); `state` is then unchanged."},
       {"sample",
        "Return a new dictionary from every key of `state`, in order, to a value drawn for it\n"
        "by `sample_sub_space`."},
       {"sample_sub_space",
        "Return one value drawn for the entry under `key`: for a `Rangecase`, its sample plus a\n"
        "draw of numpy's global `np.random.normal(0, noise)` with this scenario's `noise` (a\n"
        "one-element float32 array, not clipped); for a `Choicecase` or a `Pincase`, its sample;\n"
        "anything else stored there (None from a read-back) as it is. Raises KeyError for a key\n"
        "not in `state`."},
       {"items",
        "Print one sample, one line per key (the key and the value separated by a blank), and\n"
        "return another sample, drawn after it."},
       {"get_reward_threshold",
        "Return `reward_threshold`, the reward level against which a skill's curriculum tests\n"
        "convergence on this scenario."},
       {"to_json",
        "Return a new dictionary from every key of `state`, in order, to its entry's dictionary\n"
        "form (`to_dict`); an entry that is None stays None."},
       {"process_value",
        "Return the gymnasium space of one declaration `value`: for a list, a `Box` of shape (1,)\n"
        "from its first item to its second (a list of exactly two items) or to its first again;\n"
        "for a text, the text itself; for an int or a float, a `Box` of shape (1,) from the\n"
        "value to the value; for anything else, None. Raises Exception \"Space declaration is\n"
        "backwards! Please order values from least to greatest\" when the first item is the\n"
        "greater, IndexError for an empty list, and gymnasium's error for a bool (handed to\n"
        "`Box` as an int would be, and refused there)."},
       {"from_json",
        "Return a new `Scenario` read from `json_file`, the JSON text (not a file name) of a\n"
        "message with a field `scenario`: one entry per member of its \"spaces\", in the order of\n"
        "the text, made by `Scenario.from_dict` (None for a space of another kind). It has a new\n"
        "`id`, noise 0.0 and reward threshold 1; its \"scenario_created\" event is sent before the\n"
        "text is read. Raises the json module's error for text that is not JSON, and KeyError\n"
        "when \"scenario\" or \"spaces\" is missing (as for a scenario without entries)."},
       {"from_proto",
        "Return a new `Scenario` read from `proto`, a message with a field `scenario` (a\n"
        "`SetScenarioRequest` or a `GetScenarioResponse`, not a bare `Scenario` message): its\n"
        "rendering by protobuf's `MessageToJson`, read by `Scenario.from_json`, which raises\n"
        "what it raises (KeyError for a scenario without entries)."},
       {"from_dict",
        "Return the entry of `value`, the JSON object of one space: for \"box\", a `Rangecase`\n"
        "from the first of its \"low\" and of its \"high\" values (noise 0.0); for \"constant\", a\n"
        "`Pincase` of the first member of the constant (None for an empty constant); for\n"
        "\"discrete\", a `Choicecase` of its \"n\"; for any other kind, None. Raises KeyError for a\n"
        "box bound without its \"values\", IndexError for an empty one, and the entry's TypeError\n"
        "for a bound or an \"n\" rendered as text."}});
}
