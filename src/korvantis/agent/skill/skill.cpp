// korvantis.agent.skill.skill: one behaviour of an agent.
//
// A Skill carries its reward function, an ordered curriculum of scenarios,
// the index of the scenario under training, a done flag and a policy loaded
// from a training checkpoint. The runtime hands training results to
// `handle_curriculum`, which logs the episode-reward statistics and moves on
// to the next scenario once `reward_history_converged` says the current one
// is mastered. All state lives in the instance __dict__ under its plain
// names, so pickling copies the attribute mapping whole.
#include "kv.h"

#include <string>
#include <vector>

namespace {

// Builds the Python class Skill from C++ functions that keep a skill's data in instance
// attributes. Training drives it through handle_curriculum, which reads the reward threshold of
// the current scenario, asks reward_history_converged about the new rewards, and calls
// move_to_next_scenario when the answer is yes. The attributes scenarios, current_scenario_idx and
// done_training are the state these share, and at least one scenario must be added before rewards
// are handed in. to_dict and from_dict carry the curriculum to and from dictionaries, while
// load_model supplies the policy that compute_single_action needs.
kv::Globals g_globals;  // the module's globals, read at call time
// Reached through builtin(), so min, max, sorted and print are looked up when used and a replaced
// builtin takes effect.
kv::Ref g_builtins;
// The module's own __name__, given to the loggers and to the telemetry object.
kv::Ref g_module_name;

// module globals
kv::Ref s_uuid, s_mean, s_logger_util, s_telemetry_util, s_Policy, s_reward_history_converged,
    s_logger, s_telemetry;
// attribute names
kv::Ref s_id, s_name, s_reward_func, s_scenarios, s_current_scenario_idx, s_test_scenarios,
    s_trainable, s_done_training, s_policy, s_policy_checkpoint_dir, s_dict_attr;
// methods and functions called by name
kv::Ref s_uuid4, s_get_logger, s_track, s_log, s_append, s_sample, s_state, s_items, s_to_dict,
    s_update, s_copy, s_get_reward_threshold, s_get_current_scenario,
    s_get_current_scenario_reward_threshold, s_is_done_training, s_move_to_next_scenario,
    s_compute_single_action, s_add_scenario, s_print, s_min, s_max, s_sorted, s_key, s_Scenario,
    s_Rangecase, s_Choicecase, s_Pincase;
// dictionary keys and fixed texts
kv::Ref k_id, k_skill_name, k_reward_func, k_scenario, k_trainable, k_hist_stats,
    k_episode_reward, k_low, k_high, k_noise, k_options, k_constant, k_value;
// Shared Python constants. They are immutable, so many skills can hold the same 0 as their
// position; advancing a skill replaces the object in that skill alone.
kv::Ref c_zero, c_one, c_noise0, c_event, c_policy_suffix, c_tag_curriculum;

// ------------------------------------------------------------------ helpers

nb::object builtin(const kv::Ref &name) {
  return kv::steal_or_throw(PyObject_GetAttr(g_builtins.ptr(), name.ptr()));
}

// Goes through the general item protocol, so it serves other mappings as well as plain dicts.
void set_item(nb::handle o, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// On a dict this tests the keys. Something that is not a container raises TypeError, which must be
// thrown before -1 is read as true.
bool has_item(nb::handle container, nb::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

Py_ssize_t length(nb::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

// logger.log(message) or logger.log(message, tags), through the module's
// `logger` as it is bound now.
void log(nb::handle message, nb::handle tags = nb::handle()) {
  // tags is tested as a null handle, not as None: leaving it out makes a one-argument call, so the
  // logger's own default applies.
  nb::object fn = kv::getattr(g_globals(s_logger), s_log);
  if (tags)
    kv::call(fn, {message, tags});
  else
    kv::call(fn, {message});
}

// Takes ownership of a new reference. A failed str() or format gives null, which is thrown as the
// pending Python error instead of being used.
nb::object text(PyObject *o) { return kv::steal_or_throw(o); }

// ------------------------------------------------------------------ construction

void init(nb::handle self, nb::handle skill_name, nb::handle reward_func, nb::handle trainable) {
  // The attributes all get a value here, even if it is None, because getattr_hook answers for a
  // name that is not set: a forgotten attribute would print its name and read as None rather than
  // fail.
  nb::object uid = kv::call(kv::getattr(g_globals(s_uuid), s_uuid4), {});
  kv::setattr(self, s_id, text(PyObject_Str(uid.ptr())));
  kv::setattr(self, s_name, skill_name);
  kv::setattr(self, s_reward_func, reward_func);
  kv::setattr(self, s_scenarios, nb::list());
  // The position starts at 0 while the list is still empty, so asking for the current scenario
  // raises IndexError until add_scenario is called.
  kv::setattr(self, s_current_scenario_idx, c_zero);
  kv::setattr(self, s_test_scenarios, nb::list());
  kv::setattr(self, s_trainable, trainable);
  kv::setattr(self, s_done_training, nb::bool_(false));
  kv::setattr(self, s_policy, nb::none());
  kv::setattr(self, s_policy_checkpoint_dir, nb::none());
  // This logger is an attribute of the instance; log() above goes through the module's logger
  // instead, so replacing one does not affect the other.
  nb::object get_logger = kv::getattr(g_globals(s_logger_util), s_get_logger);
  kv::setattr(self, s_logger, kv::call(get_logger, {g_module_name.h()}));

  // Sent after the attributes are in place. The reward function itself is passed on, not its name.
  nb::dict properties;
  properties[k_id.h()] = kv::getattr(self, s_id);
  properties[k_skill_name.h()] = skill_name;
  properties[k_reward_func.h()] = reward_func;
  kv::call(kv::getattr(g_globals(s_telemetry), s_track), {c_event.h(), properties});
}

// ------------------------------------------------------------------ curriculum

void add_scenario(nb::handle self, nb::handle scenario) {
  kv::call_method(kv::getattr(self, s_scenarios), s_append, {scenario});
}

nb::object get_reward_func(nb::handle self) { return kv::getattr(self, s_reward_func); }

// Two scenarios give ten samples, five in a row for each; a second call adds ten more behind them.
// What is stored is the result of sample, not the scenario.
void create_test_scenarios(nb::handle self) {
  nb::object it = kv::iter(kv::getattr(self, s_scenarios));
  while (nb::object scenario = kv::next(it)) {
    for (int i = 0; i < 5; ++i) {
      nb::object append = kv::getattr(kv::getattr(self, s_test_scenarios), s_append);
      kv::call(append, {kv::call_method(scenario, s_sample)});
    }
  }
}

// Reads the list at the stored position on each call, so it follows move_to_next_scenario at once.
nb::object get_current_scenario(nb::handle self) {
  return kv::getitem(kv::getattr(self, s_scenarios), kv::getattr(self, s_current_scenario_idx));
}

nb::object get_current_scenario_idx(nb::handle self) {
  return kv::getattr(self, s_current_scenario_idx);
}

nb::object get_current_scenario_reward_threshold(nb::handle self) {
  // Indexes the list itself instead of calling get_current_scenario, so an override of that method
  // does not change the threshold used.
  nb::object scenario =
      kv::getitem(kv::getattr(self, s_scenarios), kv::getattr(self, s_current_scenario_idx));
  return kv::call_method(scenario, s_get_reward_threshold);
}

// Steps the position first and then checks it against the length. With three scenarios, position 1
// becomes 2, which is below 3 and stays; the next call makes it 3, which is not, so the position
// goes back to 2 and done_training is set.
void move_to_next_scenario(nb::handle self) {
  nb::object idx = kv::getattr(self, s_current_scenario_idx);
  // Python ints are immutable, so the in-place add makes a new object and the shared constants
  // keep their values.
  kv::setattr(self, s_current_scenario_idx,
              kv::steal_or_throw(PyNumber_InPlaceAdd(idx.ptr(), c_one.ptr())));

  nb::object idx_now = kv::getattr(self, s_current_scenario_idx);
  Py_ssize_t count = length(kv::getattr(self, s_scenarios));
  nb::object count_obj = kv::steal_or_throw(PyLong_FromSsize_t(count));
  // The comparison answers -1 on failure, for instance when the position was set to something that
  // has no order with an int. That is tested first, because -1 would count as true below.
  int past = PyObject_RichCompareBool(idx_now.ptr(), count_obj.ptr(), Py_GE);
  if (past < 0) throw nb::python_error();

  nb::object id = kv::getattr(self, s_id);
  if (past) {
    // %S formats an object with str(). If that raises, the format returns null and text() throws.
    log(text(PyUnicode_FromFormat("%S || Passed all scenarios!", id.ptr())));
    Py_ssize_t last = length(kv::getattr(self, s_scenarios)) - 1;
    // Going back to the last position keeps get_current_scenario working after the end of the
    // curriculum. With an empty curriculum the value is -1, and the lookup still raises
    // IndexError.
    kv::setattr(self, s_current_scenario_idx, kv::steal_or_throw(PyLong_FromSsize_t(last)));
    // handle_curriculum checks this flag before it moves on. add_scenario does not clear it.
    kv::setattr(self, s_done_training, nb::bool_(true));
  } else {
    // The number shown is the zero-based position, so going from the first to the second of three
    // scenarios logs "1 out of 3".
    log(text(PyUnicode_FromFormat("%S || Moving to next scenario! %S out of %zd", id.ptr(),
                                  idx_now.ptr(), count)));
  }
}

// A missing level raises KeyError. The rewards are returned as the object found in the result, not
// as a copy.
nb::object episode_rewards(nb::handle train_results) {
  return kv::getitem(kv::getitem(train_results, k_hist_stats), k_episode_reward);
}

// Logs the statistics, then decides on the move, then answers with the scenario that is current
// after that decision. The threshold, the done test and the move are called as Python methods on
// the instance, so a subclass can replace them.
nb::object handle_curriculum(nb::handle self, nb::handle train_results) {
  nb::object results = episode_rewards(train_results);
  Py_ssize_t count = length(results);
  // The early return is needed, since statistics.mean, min and max raise on empty data. Nothing is
  // logged and the curriculum does not advance.
  if (count == 0) return kv::call_method(self, s_get_current_scenario);

  nb::object mean = kv::call(g_globals(s_mean), {results});
  nb::object lowest = kv::call(builtin(s_min), {results});
  nb::object highest = kv::call(builtin(s_max), {results});

  nb::object id = kv::getattr(self, s_id);
  // Rewards [1.0, 3.0] give the id followed by || {"mean": 2.0, "max": 3.0, "min": 1.0, "count":
  // 2}.
  nb::object message = text(PyUnicode_FromFormat(
      "%S || {\"mean\": %S, \"max\": %S, \"min\": %S, \"count\": %zd}", id.ptr(), mean.ptr(),
      highest.ptr(), lowest.ptr(), count));
  nb::list tags;
  tags.append(c_tag_curriculum.h());
  log(message, tags);

  nb::object threshold = kv::call_method(self, s_get_current_scenario_reward_threshold);
  // The threshold belongs to the scenario still current at this point, so the rewards are judged
  // before any move.
  nb::object converged =
      kv::call(g_globals(s_reward_history_converged), {threshold, episode_rewards(train_results)});
  // Without the second test, a skill that is done would step past the end again on each converged
  // result, be set back, and log "Passed all scenarios!" anew. The short-circuit asks
  // is_done_training only after convergence.
  if (kv::truth(converged) && !kv::truth(kv::call_method(self, s_is_done_training))) {
    kv::call_method(self, s_move_to_next_scenario);
  }
  // Asked anew because the move may have changed the position; at the end of the curriculum it
  // gives the last scenario again.
  return kv::call_method(self, s_get_current_scenario);
}

// ------------------------------------------------------------------ accessors

nb::object is_trainable(nb::handle self) { return kv::getattr(self, s_trainable); }
nb::object get_id(nb::handle self) { return kv::getattr(self, s_id); }
nb::object get_name(nb::handle self) { return kv::getattr(self, s_name); }
nb::object is_done_training(nb::handle self) { return kv::getattr(self, s_done_training); }
nb::object get_policy_checkpoint_dir(nb::handle self) {
  return kv::getattr(self, s_policy_checkpoint_dir);
}
nb::object get_policy(nb::handle self) { return kv::getattr(self, s_policy); }

// ------------------------------------------------------------------ policy

nb::object compute_single_action(nb::handle self, nb::handle obs) {
  // Needs load_model to have run: policy starts as None, and None has no compute_single_action.
  return kv::call_method(kv::getattr(self, s_policy), s_compute_single_action, {obs});
}

// Changes the recorded path alone. A policy loaded earlier stays in use, so path and policy can
// belong to different checkpoints until load_model is called.
void set_checkout_directory(nb::handle self, nb::handle directory) {
  kv::setattr(self, s_policy_checkpoint_dir, directory);
}

void load_model(nb::handle self, nb::handle checkpoint_dir) {
  kv::setattr(self, s_policy_checkpoint_dir, checkpoint_dir);
  // Python's + joins the texts: "runs/a" gives "runs/a/policies/default_policy/". A pathlib path
  // raises TypeError, since it does not add to a text.
  nb::object path =
      kv::steal_or_throw(PyNumber_Add(checkpoint_dir.ptr(), c_policy_suffix.ptr()));
  // The attribute is assigned after the constructor returns, so an exception in Policy leaves the
  // earlier policy in place, next to the new path recorded above.
  kv::setattr(self, s_policy, kv::call(g_globals(s_Policy), {path}));
}

// ------------------------------------------------------------------ dictionary form

nb::object to_dict(nb::handle self) {
  // A skill with one scenario of key x gives {"id": ..., "reward_func": f, "scenario": {0: {"x":
  // form}}, "trainable": True}. The skill's name and the noise and reward threshold of a scenario
  // are not part of the form.
  nb::dict out;
  nb::dict scenarios;
  out[k_id.h()] = kv::getattr(self, s_id);
  out[k_reward_func.h()] = kv::getattr(self, s_reward_func);
  // Put in before it is filled: out refers to the same dict, so what the loop adds below still
  // shows up, and the key order stays id, reward_func, scenario, trainable.
  out[k_scenario.h()] = scenarios;

  nb::object it = kv::iter(kv::getattr(self, s_scenarios));
  Py_ssize_t position = 0;
  while (nb::object scenario = kv::next(it)) {
    // Positions are int keys here. JSON would turn such keys into text, which from_dict allows for
    // when it sorts.
    nb::object index = kv::steal_or_throw(PyLong_FromSsize_t(position++));
    nb::dict entries;
    scenarios[index] = entries;
    nb::object items = kv::iter(kv::call_method(kv::getattr(scenario, s_state), s_items));
    while (nb::object item = kv::next(items)) {
      auto [key, entry] = kv::unpack_pair(item);
      // Each entry writes its own form; entry_from_form later tells the kinds apart by the keys in
      // it.
      set_item(entries, key, kv::call_method(entry, s_to_dict));
    }
  }
  out[k_trainable.h()] = kv::getattr(self, s_trainable);
  return std::move(out);
}

// The entry that a dictionary form written by an entry's `to_dict` stands
// for: a range form carries "low" and "high" (and "noise"), a choice form
// "options", a constant form "constant" (or "value", the key that
// `Pincase.from_dict` reads). An entry object is taken as it is.
nb::object entry_from_form(nb::handle key, nb::handle form, nb::handle scenario_module) {
  // The classes come from the scenario module's globals, the ones that construct_gym_space tests
  // against, so an entry made here is recognised there and kept as it is.
  nb::object Rangecase = kv::getattr(scenario_module, s_Rangecase);
  nb::object Choicecase = kv::getattr(scenario_module, s_Choicecase);
  nb::object Pincase = kv::getattr(scenario_module, s_Pincase);
  // Ready entries are let through first, because the key tests below expect a container.
  for (nb::handle cls : {Rangecase.ptr(), Choicecase.ptr(), Pincase.ptr()}) {
    if (kv::isinstance(form, cls)) return nb::borrow(form);
  }
  // Both bounds are required. {"low": 0, "high": 5} gives Rangecase(0, 5, 0.0), and with "noise":
  // 0.2 added the last argument is 0.2. A form with one bound falls through to the tests below.
  if (has_item(form, k_low) && has_item(form, k_high)) {
    nb::object noise = has_item(form, k_noise) ? kv::getitem(form, k_noise) : c_noise0.obj();
    return kv::call(Rangecase, {kv::getitem(form, k_low), kv::getitem(form, k_high), noise});
  }
  // The first matching key wins, so a form holding both "options" and "constant" becomes a choice.
  if (has_item(form, k_options)) return kv::call(Choicecase, {kv::getitem(form, k_options)});
  if (has_item(form, k_constant)) return kv::call(Pincase, {kv::getitem(form, k_constant)});
  if (has_item(form, k_value)) return kv::call(Pincase, {kv::getitem(form, k_value)});
  // The key is a parameter just for this message, where %R shows key and form as repr() does.
  PyErr_Format(PyExc_ValueError, "Unknown scenario entry form under key %R: %R", key.ptr(),
               form.ptr());
  throw nb::python_error();
}

// Restores into an existing skill. Name and reward function are assigned as they are read, before
// the scenarios are rebuilt, so a failure further on leaves those two replaced.
void from_dict(nb::handle self, nb::handle skill_dict) {
  // to_dict writes the skill's id under this key, so after a round trip the name is the id text of
  // the skill that was written.
  kv::setattr(self, s_name, kv::getitem(skill_dict, k_id));
  kv::setattr(self, s_reward_func, kv::getitem(skill_dict, k_reward_func));
  nb::object forms = kv::getitem(skill_dict, k_scenario);

  // Every scenario is rebuilt before any joins the curriculum, so a bad form
  // leaves `scenarios` as it was.
  nb::object scenario_module = kv::import("korvantis.agent.scenario.scenario");
  nb::object Scenario = kv::getattr(scenario_module, s_Scenario);
  // Amounts to sorted(forms, key=int). Text positions are put in number order, "2" before "10",
  // where a plain text sort would put "10" first. The original keys come back, so the lookup below
  // works for int and text positions alike; a key that int() refuses raises ValueError.
  nb::object positions =
      kv::call_kw(builtin(s_sorted), {forms, nb::handle((PyObject *)&PyLong_Type)}, s_key);
  std::vector<nb::object> rebuilt;
  nb::object it = kv::iter(positions);
  while (nb::object position = kv::next(it)) {
    nb::object entries = kv::getitem(forms, position);
    // The values are entry objects rather than short declarations, so construct_gym_space stores
    // them untouched.
    nb::dict declarations;
    nb::object items = kv::iter(kv::call_method(entries, s_items));
    while (nb::object item = kv::next(items)) {
      auto [key, form] = kv::unpack_pair(item);
      set_item(declarations, key, entry_from_form(key, form, scenario_module));
    }
    // Called with declarations alone, so noise and reward threshold take their defaults. Each
    // construction makes a new id and sends its event, even if a later scenario turns out to be
    // bad.
    rebuilt.push_back(kv::call(Scenario, {declarations}));
  }
  // Goes through add_scenario, so an override sees each one. They are added behind the scenarios
  // already present: two there and three in the form make five.
  for (nb::object &scenario : rebuilt) kv::call_method(self, s_add_scenario, {scenario});
}

// ------------------------------------------------------------------ pickling and lookup

nb::object get_state(nb::handle self) {
  // The copy is shallow: adding names to it leaves the skill alone, but the scenarios list inside
  // is the same object.
  nb::object d = kv::getattr(self, s_dict_attr);
  if (PyDict_CheckExact(d.ptr())) return kv::steal_or_throw(PyDict_Copy(d.ptr()));
  return kv::call_method(d, s_copy);
}

void set_state(nb::handle self, nb::handle state) {
  // Pickle creates the instance without calling the constructor, so its attributes come from this
  // call. update merges: on a skill already in use, names not in state keep their values.
  kv::call_method(kv::getattr(self, s_dict_attr), s_update, {state});
}

// A name the skill does not have reads as None, after the name is printed.
nb::object getattr_hook(nb::handle, nb::handle item) {
  // Python calls this after the normal lookup has failed. As it does not raise, hasattr is true
  // for whatever name is asked, and calling a method that does not exist fails with a TypeError on
  // None rather than an AttributeError.
  kv::call(builtin(s_print), {item});
  return nb::none();
}

// ------------------------------------------------------------------ class building

// `import gymnasium.wrappers.record_video`. gymnasium 1.x moved that module's
// `RecordVideo` to `gymnasium.wrappers.rendering`, which is loaded instead
// where (and only where) the former module is missing; any other failure,
// a missing gymnasium among them, fails the import as it is.
void import_video_recorder() {
  static const char *const recorder = "gymnasium.wrappers.record_video";
  try {
    // Done for the effect of loading; the module object is not kept.
    kv::import(recorder);
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    // The error names the module that was not found. That is the recorder's own name when the
    // module has moved, but "gymnasium" if the package is absent, or the name of some package that
    // the recorder itself imports; the last two are rethrown.
    nb::object missing = nb::getattr(e.value(), "name", nb::none());
    if (!missing.equal(nb::str(recorder))) throw;
    kv::import("gymnasium.wrappers.rendering");
  }
}

}  // namespace

// The order counts: the module name, then names and constants, then the imports, then the logger
// and telemetry made from them, and last the class.
KV_MODULE(KV_MODULE_NAME, m) {
  g_globals.bind(m);
  g_builtins = kv::Ref(kv::import("builtins"));
  g_module_name = kv::Ref(m.attr("__name__"));

  // These must agree with the attributes set on the module further down, since g_globals finds
  // them by name when a method runs.
  s_uuid = kv::intern("uuid");
  s_mean = kv::intern("mean");
  s_logger_util = kv::intern("logger_util");
  s_telemetry_util = kv::intern("telemetry_util");
  s_Policy = kv::intern("Policy");
  s_reward_history_converged = kv::intern("reward_history_converged");
  s_logger = kv::intern("logger");
  s_telemetry = kv::intern("telemetry");

  s_id = kv::intern("id");
  s_name = kv::intern("name");
  s_reward_func = kv::intern("reward_func");
  s_scenarios = kv::intern("scenarios");
  s_current_scenario_idx = kv::intern("current_scenario_idx");
  s_test_scenarios = kv::intern("test_scenarios");
  s_trainable = kv::intern("trainable");
  s_done_training = kv::intern("done_training");
  s_policy = kv::intern("policy");
  s_policy_checkpoint_dir = kv::intern("policy_checkpoint_dir");
  s_dict_attr = kv::intern("__dict__");

  s_uuid4 = kv::intern("uuid4");
  s_get_logger = kv::intern("get_logger");
  s_track = kv::intern("track");
  s_log = kv::intern("log");
  s_append = kv::intern("append");
  s_sample = kv::intern("sample");
  s_state = kv::intern("state");
  s_items = kv::intern("items");
  s_to_dict = kv::intern("to_dict");
  s_update = kv::intern("update");
  s_copy = kv::intern("copy");
  s_get_reward_threshold = kv::intern("get_reward_threshold");
  s_get_current_scenario = kv::intern("get_current_scenario");
  s_get_current_scenario_reward_threshold = kv::intern("get_current_scenario_reward_threshold");
  s_is_done_training = kv::intern("is_done_training");
  s_move_to_next_scenario = kv::intern("move_to_next_scenario");
  s_compute_single_action = kv::intern("compute_single_action");
  s_add_scenario = kv::intern("add_scenario");
  s_print = kv::intern("print");
  s_min = kv::intern("min");
  s_max = kv::intern("max");
  s_sorted = kv::intern("sorted");
  // Made with names, not intern: it tells call_kw in from_dict which keyword the last argument,
  // the int type, belongs to.
  s_key = kv::names({"key"});
  s_Scenario = kv::intern("Scenario");
  s_Rangecase = kv::intern("Rangecase");
  s_Choicecase = kv::intern("Choicecase");
  s_Pincase = kv::intern("Pincase");

  // Keys of the dictionary forms and of training results. Some repeat the text of an attribute
  // name, but changing one here makes from_dict miss what to_dict wrote before.
  k_id = kv::intern("id");
  k_skill_name = kv::intern("skill_name");
  k_reward_func = kv::intern("reward_func");
  k_scenario = kv::intern("scenario");
  k_trainable = kv::intern("trainable");
  k_hist_stats = kv::intern("hist_stats");
  k_episode_reward = kv::intern("episode_reward");
  k_low = kv::intern("low");
  k_high = kv::intern("high");
  k_noise = kv::intern("noise");
  k_options = kv::intern("options");
  k_constant = kv::intern("constant");
  k_value = kv::intern("value");

  c_zero = nb::int_(0);
  c_one = nb::int_(1);
  c_noise0 = nb::float_(0.0);
  c_event = nb::str("skill_created");
  // Starts with a slash, so the directory given to load_model needs none at its end.
  c_policy_suffix = nb::str("/policies/default_policy/");
  c_tag_curriculum = nb::str("curriculum_result");

  // Imports, in the order the module body makes them.
  m.attr("uuid") = kv::import("uuid");
  m.attr("mean") = kv::import_attr("statistics", "mean");
  m.attr("logger_util") = kv::import("korvantis.utils.logger");
  m.attr("telemetry_util") = kv::import("korvantis.utils.telemetry");
  // A failure other than the moved module stops the import of this one, so Skill is not defined
  // then.
  import_video_recorder();
  m.attr("gymnasium") = kv::import("gymnasium");
  m.attr("Policy") = kv::import_attr("korvantis.agent.policy", "Policy");
  m.attr("reward_history_converged") =
      kv::import_attr("korvantis.utils.math", "reward_history_converged");

  // Needs logger_util from above, and must exist before the first call of log(), which reads this
  // attribute at call time. Rebinding it redirects the curriculum messages of all skills.
  m.attr("logger") = kv::call(m.attr("logger_util").attr("get_logger"), {g_module_name.h()});
  m.attr("telemetry") = kv::call(m.attr("telemetry_util").attr("create"), {g_module_name.h()});

  nb::dict ns;
  auto add = [&](const char *name, nb::object fn, std::initializer_list<kv::Param> params = {}) {
    ns[name] = kv::python_method(m, "Skill", name, fn, params);
  };
  // The default True appears here for the Python-level signature and in nb::arg for the binding;
  // the two must agree.
  nb::object yes = nb::bool_(true);
  add("__init__",
      kv::instance_fn("__init__", &init, nb::arg("skill_name").none(),
                      nb::arg("reward_func").none(), nb::arg("trainable").none() = true),
      {{"skill_name"}, {"reward_func"}, {"trainable", yes}});
  add("add_scenario", kv::instance_fn("add_scenario", &add_scenario, nb::arg("scenario").none()),
      {{"scenario"}});
  add("get_reward_func", kv::instance_fn("get_reward_func", &get_reward_func));
  add("create_test_scenarios", kv::instance_fn("create_test_scenarios", &create_test_scenarios));
  add("to_dict", kv::instance_fn("to_dict", &to_dict));
  add("from_dict", kv::instance_fn("from_dict", &from_dict, nb::arg("skill_dict").none()),
      {{"skill_dict"}});
  add("handle_curriculum",
      kv::instance_fn("handle_curriculum", &handle_curriculum, nb::arg("train_results").none()),
      {{"train_results"}});
  add("get_current_scenario_reward_threshold",
      kv::instance_fn("get_current_scenario_reward_threshold",
                      &get_current_scenario_reward_threshold));
  add("move_to_next_scenario", kv::instance_fn("move_to_next_scenario", &move_to_next_scenario));
  add("get_current_scenario", kv::instance_fn("get_current_scenario", &get_current_scenario));
  add("get_current_scenario_idx",
      kv::instance_fn("get_current_scenario_idx", &get_current_scenario_idx));
  add("is_trainable", kv::instance_fn("is_trainable", &is_trainable));
  add("get_id", kv::instance_fn("get_id", &get_id));
  add("get_name", kv::instance_fn("get_name", &get_name));
  add("is_done_training", kv::instance_fn("is_done_training", &is_done_training));
  add("compute_single_action",
      kv::instance_fn("compute_single_action", &compute_single_action, nb::arg("obs").none()),
      {{"obs"}});
  add("set_checkout_directory",
      kv::instance_fn("set_checkout_directory", &set_checkout_directory,
                      nb::arg("directory").none()),
      {{"directory"}});
  add("load_model",
      kv::instance_fn("load_model", &load_model, nb::arg("checkpoint_dir").none()),
      {{"checkpoint_dir"}});
  add("get_policy_checkpoint_dir",
      kv::instance_fn("get_policy_checkpoint_dir", &get_policy_checkpoint_dir));
  add("get_policy", kv::instance_fn("get_policy", &get_policy));
  // Both pickling hooks are defined on the class, so the normal lookup finds them and
  // getattr_hook, which would answer None, is not asked.
  add("__getstate__", kv::instance_fn("__getstate__", &get_state));
  add("__setstate__", kv::instance_fn("__setstate__", &set_state, nb::arg("state").none()),
      {{"state"}});
  // Registered as __getattr__, not __getattribute__, so attributes that exist are read without it.
  add("__getattr__", kv::instance_fn("__getattr__", &getattr_hook, nb::arg("item").none()),
      {{"item"}});
  kv::make_plain_class(m, "Skill", ns);
  kv::document(
      m, "Skill",
      "One behaviour of an agent: a reward function, a curriculum of `Scenario` objects trained\n"
      "in order, the position of the scenario under training (`current_scenario_idx`), a flag\n"
      "set once the curriculum is passed (`done_training`) and a policy loaded from a training\n"
      "checkpoint (`policy`).\n"
      "\n"
      "Skill(skill_name, reward_func, trainable=True) gives the skill a new `id` (the text of a\n"
      "uuid4), an empty curriculum and no policy, and sends the telemetry event\n"
      "\"skill_created\". Reading an attribute that the skill does not have prints its name and\n"
      "gives None. Pickling copies the whole attribute mapping: no new `id`, no event.",
      {{"add_scenario",
        "Append `scenario` to the curriculum (`scenarios`) as it is, with no test and no copy,\n"
        "and return None."},
       {"get_reward_func", "Return the reward function (`reward_func`)."},
       {"create_test_scenarios",
        "Append five samples of each scenario, in curriculum order, to `test_scenarios` (not\n"
        "cleared first) and return None."},
       {"to_dict",
        "Return a new dictionary form of the skill: \"id\", \"reward_func\" (the function itself),\n"
        "\"scenario\" (from each scenario's position 0, 1, ... to a mapping from its entry keys to\n"
        "the entries' `to_dict` forms) and \"trainable\". Raises AttributeError for a scenario\n"
        "whose `state` is None or holds None."},
       {"from_dict",
        "Take in a dictionary form as `to_dict` writes it and return None: `name` becomes its\n"
        "\"id\", `reward_func` its \"reward_func\", and the scenarios of its \"scenario\" are rebuilt,\n"
        "in position order, with noise 0.0 and reward threshold 1, and appended to `scenarios`.\n"
        "`id` and `trainable` keep their values. Raises KeyError when \"id\", \"reward_func\" or\n"
        "\"scenario\" is missing (what was set before stays set), and ValueError for an entry\n"
        "form of no known kind; `scenarios` is unchanged when a scenario cannot be rebuilt."},
       {"handle_curriculum",
        "Take in one training result and return the scenario to train on next. With the episode\n"
        "rewards `train_results[\"hist_stats\"][\"episode_reward\"]` not empty, log their mean,\n"
        "max, min and count (tag \"curriculum_result\") and, when `reward_history_converged` of\n"
        "the current scenario's reward threshold and those rewards is true and training is not\n"
        "done, move to the next scenario; with no rewards, return the current scenario at once.\n"
        "Raises KeyError for a result without those entries, TypeError for rewards that are not\n"
        "numbers, and IndexError for a skill without scenarios."},
       {"get_current_scenario_reward_threshold",
        "Return the reward threshold (`get_reward_threshold`) of the scenario under training.\n"
        "Raises IndexError when the skill has no scenarios."},
       {"move_to_next_scenario",
        "Advance the curriculum by one scenario, log \"<id> || Moving to next scenario! <i> out of\n"
        "<n>\", and return None. Past the last scenario it logs \"<id> || Passed all scenarios!\",\n"
        "stays on the last scenario and sets `done_training`."},
       {"get_current_scenario",
        "Return the scenario under training, `scenarios[current_scenario_idx]`. Raises\n"
        "IndexError when the skill has no scenarios."},
       {"get_current_scenario_idx",
        "Return `current_scenario_idx`, the position of the scenario under training."},
       {"is_trainable", "Return `trainable`, whether the training runtime trains this skill."},
       {"get_id", "Return the skill's `id`, the text of the uuid4 made by the constructor."},
       {"get_name", "Return the skill's `name`."},
       {"is_done_training",
        "Return `done_training`, True once the skill has passed its whole curriculum."},
       {"compute_single_action",
        "Return the action that the loaded policy computes for the observation `obs`, as\n"
        "`policy.compute_single_action` gives it. Raises AttributeError while no policy is\n"
        "loaded (`policy` None)."},
       {"set_checkout_directory",
        "Record `directory` as `policy_checkpoint_dir` and return None; the policy is not\n"
        "reloaded."},
       {"load_model",
        "Record `checkpoint_dir` as `policy_checkpoint_dir`, load `policy` as\n"
        "`Policy(checkpoint_dir + \"/policies/default_policy/\")` and return None. Raises\n"
        "TypeError for a directory that is not text and what `Policy` raises for a checkpoint it\n"
        "cannot read; the directory is recorded even then, and the previous policy stays."},
       {"get_policy_checkpoint_dir",
        "Return `policy_checkpoint_dir`, the checkpoint directory last recorded (None before\n"
        "any)."},
       {"get_policy", "Return `policy`, the loaded policy (None before `load_model`)."}});
}
