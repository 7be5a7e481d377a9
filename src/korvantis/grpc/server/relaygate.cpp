// korvantis.grpc.server.relaygate: serves one simulator over gRPC.
//
// `Relaygate` is the servicer of the 13 operations of the version-1 API. Every
// handler runs the same skeleton: hand the request's historian record to the
// record publisher, call the simulator, convert through the codec entry points,
// keep the last transition in the `State` record, hand the response's record to
// the publisher, answer. Nothing is caught: whatever a step raises ends the
// call, and gRPC answers it with an error status.
//
// Module globals (`logger`, `api`, `Serializer`, `Deserializer`, `Formpacker`,
// `State`, `Recordfeed`, `os`) are read at call time, so tests can replace
// them; `_handle_log`, `_state`, `_server_impl` and `_recordfeed` are looked up
// on the instance at each use.
#include "kv.h"

#include <algorithm>
#include <cmath>

namespace {

kv::ModuleAttrs global;  // this module's globals, its attributes read at call time

// interned names
kv::Ref s_logger, s_log, s_api, s_Serializer, s_Deserializer, s_Formpacker, s_State, s_Recordfeed,
    s_os, s_environ, s_get, s_serialize, s_deserialize, s_wrap_in_space, s_update, s_add_item,
    s_handle_log, s_server_impl, s_recordfeed, s_state_attr, s_sim_id, s_run_id, s_runId, s_envId,
    s_action, s_mode, s_state, s_reward, s_state_next, s_action_next, s_observation, s_info,
    s_terminated, s_truncated;
// method names handed to the publisher, and the two categories
kv::Ref m_Make, m_State, m_ObservationSpaceInfo, m_ActionSpaceInfo, m_ActionSpaceSample, m_Reset,
    m_Step, m_Close, m_SetScenario, m_GetScenario, m_SetRenderMode, m_GetRenderMode, m_GetRender;
kv::Ref c_req, c_res;
// response classes of the generated module
kv::Ref r_Make, r_State, r_ObservationSpaceInfo, r_ActionSpaceInfo, r_ActionSpaceSample, r_Reset,
    r_Step, r_Close, r_SetScenario, r_GetScenario, r_SetRenderMode, r_GetRenderMode, r_GetRender;
// keyword-name tuples
kv::Ref kw_spec, kw_state_full, kw_state_no_r, kw_result, kw_action, kw_reset, kw_step_full,
    kw_step_no_reward, kw_scenario, kw_render_mode, kw_image, kw_is_enabled, kw_state_ctor;
kv::Ref k_sim_unknown, k_unknown, k_sim_env;
kv::Ref k_run_id, k_sim_id, k_method, k_category, k_data;  // historian record keys

// Codec entry points, looked up through the module globals at each call.
nb::object S(nb::handle value) {
  return kv::call(kv::getattr(global(s_Serializer), s_serialize), {value});
}
nb::object D(nb::handle msg) {
  return kv::call(kv::getattr(global(s_Deserializer), s_deserialize), {msg});
}
nb::object W(nb::handle msg) {
  return kv::call(kv::getattr(global(s_Formpacker), s_wrap_in_space), {msg});
}

nb::object response_class(const kv::Ref &name) { return kv::getattr(global(s_api), name); }

// Serializer.serialize as imported, the codec's in-place form of it, and the
// response classes the in-place path builds.
kv::Ref g_serialize, g_StepResponse, g_ResetResponse;
kv::SharedFn g_serialize_into;

// A response whose value members are filled in place: the generated class's
// keyword constructor would copy each member's message once more (through its
// wire form), which for a large observation costs as much as writing it.
class InPlace {
 public:
  // `cls` is the response class as looked up now; in place only while it is
  // the generated one that `original` names.
  InPlace(nb::handle cls, const kv::Ref &original) {
    if (cls.ptr() == original.ptr()) response_ = kv::call(cls, {});
  }

  // Serializer.serialize(value), written into the member `field` when the
  // codec entry point is the original one and can do so (an empty object is
  // returned then), else returned as the message to build the response from.
  nb::object serialize(const kv::Ref &field, nb::handle value) {
    nb::object ser = kv::getattr(global(s_Serializer), s_serialize);
    if (response_.is_valid() && ser.ptr() == g_serialize.ptr()) {
      nb::object target = kv::getattr(response_, field);
      int r = g_serialize_into(target.ptr(), value.ptr());
      if (r < 0) throw nb::python_error();
      if (r) {
        if (r == kv::kLevelsUnknown) known_ = false;
        deepest_ = std::max(deepest_, r);
        return nb::object();
      }
    }
    nb::object message = kv::call(ser, {value});
    all_in_place_ = false;
    return message;
  }

  // The message levels of the response built in place, as its values' writer
  // counted them; 0 when they are not known (a replaced operation made a
  // part, or the response was not built in place).
  int levels() const {
    return response_.is_valid() && all_in_place_ && known_ ? 1 + deepest_ : 0;
  }

  // The response built in place, its remaining members set as the keyword
  // constructor sets them (None leaves a member unset); or, when some value
  // was not written in place, an empty object: `fill` then gives each value's
  // message for the constructor.
  nb::object finish(std::initializer_list<std::pair<const kv::Ref *, nb::handle>> scalars) {
    if (!response_.is_valid() || !all_in_place_) return nb::object();
    for (auto &item : scalars)
      if (item.second.is_valid() && !item.second.is_none())
        kv::setattr(response_, *item.first, item.second);
    return response_;
  }

  // For the constructor: `message` if it was made, else the member written in
  // place (copied by the constructor like any other message).
  nb::object fill(const kv::Ref &field, nb::object message) {
    return message.is_valid() ? message : kv::getattr(response_, field);
  }

 private:
  nb::object response_;
  bool all_in_place_ = true;
  bool known_ = true;
  int deepest_ = 0;
};

// The simulator's operation `name`, called with `args`.
nb::object sim_call(nb::handle self, const kv::Ref &name, std::initializer_list<nb::handle> args) {
  nb::object sim = kv::getattr(self, s_server_impl);
  return kv::call(kv::getattr(sim, name), args);
}

void handle_log(nb::handle self, nb::handle attr_name, nb::handle category, nb::handle obj);
kv::Ref g_handle_log;  // the class's own `_handle_log` method object

// self._handle_log(method, category, obj), as an operation of the instance.
// When the lookup finds the class's own method, it is run directly.
void hand_off(nb::handle self, const kv::Ref &method, const kv::Ref &category, nb::handle obj) {
  nb::object bound = kv::getattr(self, s_handle_log);
  if (PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == g_handle_log.ptr() &&
      PyMethod_GET_SELF(bound.ptr()) == self.ptr()) {
    handle_log(self, method, category, obj);
    return;
  }
  kv::call(bound, {method, category, obj});
}

// Unpack `value` into exactly `n` items, as the interpreter's unpacking does,
// with the interpreter's error texts.
void unpack(nb::handle value, nb::object *out, Py_ssize_t n) {
  PyObject *v = value.ptr();
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    Py_ssize_t size = PyTuple_CheckExact(v) ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
    if (size == n) {
      for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = nb::borrow(PyTuple_CheckExact(v) ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i));
      return;
    }
    if (size > n)
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                   size);
    throw nb::python_error();
  }
  PyObject *it = PyObject_GetIter(v);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(v)->tp_name);
    }
    throw nb::python_error();
  }
  nb::object iter = nb::steal(it);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw nb::python_error();
    }
    out[i] = nb::steal(item);
  }
  PyObject *extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw nb::python_error();
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

// The value for an `optional double` field: an empty object for None (the
// field stays unset); numbers that are not built-in floats (numpy scalars and
// the like) are converted to float; anything else goes to the message as given.
nb::object reward_field(nb::handle value) {
  if (value.is_none()) return nb::object();
  PyObject *v = value.ptr();
  if (PyFloat_CheckExact(v)) return nb::borrow(v);
  PyNumberMethods *num = Py_TYPE(v)->tp_as_number;
  if (num && (num->nb_float || num->nb_index)) return kv::steal_or_throw(PyNumber_Float(v));
  return nb::borrow(v);
}

// ------------------------------------------------------------------ nesting

// Message levels that protobuf's parser reads: the message itself and 100
// levels inside it (a submessage, a map's entry and a map's value each take
// one). A client cannot read a response nested deeper; gRPC's client then
// ends a Step stream without telling the host, whose worker would wait on the
// stream for good. So the host refuses such a response itself.
constexpr Py_ssize_t kParserLevels = 101;

kv::Ref s_ListFields, s_message_type, s_GetOptions, s_map_entry, s_fields_by_name, s_value,
    s_values;
kv::Ref g_Message;  // google.protobuf.message.Message

// The depth of `msg` in message levels, counted as the parser counts them.
// Iterative: a message may nest far deeper than any stack would allow.
Py_ssize_t message_levels(nb::handle msg) {
  // For each message type met: whether it is a map's entry, and if so
  // whether the map's values are messages.
  struct Kind {
    nb::object type;
    bool entry, message_values;
  };
  std::vector<Kind> kinds;
  auto kind_of = [&](nb::handle type) -> const Kind & {
    for (const Kind &k : kinds)
      if (k.type.ptr() == type.ptr()) return k;
    bool entry = kv::truth(kv::getattr(kv::call_method(type, s_GetOptions), s_map_entry));
    bool message_values = false;
    if (entry) {
      nb::object value = kv::getitem(kv::getattr(type, s_fields_by_name), s_value);
      message_values = !kv::getattr(value, s_message_type).is_none();
    }
    kinds.push_back({nb::borrow(type), entry, message_values});
    return kinds.back();
  };
  std::vector<std::pair<nb::object, Py_ssize_t>> todo;
  todo.emplace_back(nb::borrow(msg), 1);
  Py_ssize_t deepest = 0;
  while (!todo.empty()) {
    auto [m, level] = std::move(todo.back());
    todo.pop_back();
    deepest = std::max(deepest, level);
    nb::object fields = kv::call_method(m, s_ListFields);
    nb::object it = kv::iter(fields);
    while (nb::object pair = kv::next(it)) {
      auto [field, value] = kv::unpack_pair(pair);
      nb::object type = kv::getattr(field, s_message_type);
      if (type.is_none()) continue;
      if (kv::isinstance(value, g_Message)) {
        todo.emplace_back(nb::borrow(value), level + 1);
        continue;
      }
      const Kind kind = kind_of(type);
      if (!kind.entry) {  // a repeated message field
        nb::object items = kv::iter(value);
        while (nb::object item = kv::next(items)) todo.emplace_back(item, level + 1);
        continue;
      }
      Py_ssize_t entries = PyObject_Length(value.ptr());
      if (entries < 0) throw nb::python_error();
      if (entries == 0) continue;
      deepest = std::max(deepest, level + 1);
      if (!kind.message_values) continue;
      nb::object items = kv::iter(kv::call_method(value, s_values));
      while (nb::object item = kv::next(items)) todo.emplace_back(item, level + 2);
    }
  }
  return deepest;
}

// Refuse (ValueError) a response of `method` that the client's parser could
// not read, before it is handed over: `msg` is the response itself (`above`
// 0) or a part of it that sits `above` levels inside it, checked before the
// response's keyword constructor copies it (a copy that goes through the
// parser too). `known`, when not 0, is the response's depth as its writer
// counted it, and the message is not walked again.
void check_levels(const kv::Ref &method, nb::handle msg, Py_ssize_t above = 1,
                  Py_ssize_t known = 0) {
  Py_ssize_t levels = known ? known : message_levels(msg) + above;
  if (levels <= kParserLevels) return;
  PyErr_Format(PyExc_ValueError,
               "[Relaygate] The %U response is nested %zd messages deep; protobuf's parser reads "
               "the response and %zd levels inside it, no deeper, so the client could not read "
               "it (each tuple or Tuple space takes 2 levels, each dict or Dict space 3)",
               method.ptr(), levels, kParserLevels - 1);
  throw nb::python_error();
}

// ------------------------------------------------------------------ handlers

template <typename Body>
nb::object unary(nb::handle self, const kv::Ref &method, nb::handle req, Body &&body) {
  hand_off(self, method, c_req, req);
  nb::object response = body();
  hand_off(self, method, c_res, response);
  return response;
}

// S(value), refused when the response of `method` that holds it (one level
// up) could not be read.
nb::object S_checked(const kv::Ref &method, nb::handle value) {
  nb::object msg = S(value);
  check_levels(method, msg);
  return msg;
}

nb::object handle_make(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_Make, req, [&] {
    nb::object run_id = kv::getattr(req, s_runId);
    nb::str message = nb::str("Creating an environment (run: '{}')").format(nb::str(run_id));
    nb::list tags;
    tags.append(kv::getattr(self, s_sim_id));
    kv::call(kv::getattr(global(s_logger), s_log), {message, tags});
    kv::setattr(self, s_run_id, run_id);
    nb::object spec = sim_call(self, m_Make, {kv::getattr(req, s_envId)});
    return kv::call_kw(response_class(r_Make), {S_checked(m_Make, spec)}, kw_spec.h());
  });
}

nb::object handle_state(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_State, req, [&] {
    nb::object s = S_checked(m_State, kv::getattr(kv::getattr(self, s_state_attr), s_state));
    nb::object a = S_checked(m_State, kv::getattr(kv::getattr(self, s_state_attr), s_action));
    nb::object r = reward_field(kv::getattr(kv::getattr(self, s_state_attr), s_reward));
    nb::object s_next =
        S_checked(m_State, kv::getattr(kv::getattr(self, s_state_attr), s_state_next));
    nb::object a_next =
        S_checked(m_State, kv::getattr(kv::getattr(self, s_state_attr), s_action_next));
    nb::object cls = response_class(r_State);
    if (r.is_valid()) return kv::call_kw(cls, {s, a, r, s_next, a_next}, kw_state_full.h());
    return kv::call_kw(cls, {s, a, s_next, a_next}, kw_state_no_r.h());
  });
}

template <const kv::Ref *Method, const kv::Ref *Response>
nb::object handle_space_info(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, *Method, req, [&] {
    nb::object space = sim_call(self, *Method, {});
    nb::object wrapped = W(S(space));
    check_levels(*Method, wrapped);
    return kv::call_kw(response_class(*Response), {wrapped}, kw_result.h());
  });
}

nb::object handle_sample(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_ActionSpaceSample, req, [&] {
    nb::object sample = sim_call(self, m_ActionSpaceSample, {});
    nb::list actions;
    actions.append(S_checked(m_ActionSpaceSample, sample));
    return kv::call_kw(response_class(r_ActionSpaceSample), {actions}, kw_action.h());
  });
}

nb::object handle_reset(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_Reset, req, [&] {
    nb::object result = sim_call(self, m_Reset, {});
    nb::object values[2];
    unpack(result, values, 2);
    nb::object record = kv::call_kw(global(s_State), {values[0], nb::none(), nb::none()},
                                    kw_state_ctor.h());
    kv::setattr(self, s_state_attr, record);
    nb::object cls = response_class(r_Reset);
    InPlace built(cls, g_ResetResponse);
    nb::object observation = built.serialize(s_observation, values[0]);
    nb::object info = built.serialize(s_info, values[1]);
    if (nb::object response = built.finish({})) {
      check_levels(m_Reset, response, 0, built.levels());
      return response;
    }
    observation = built.fill(s_observation, observation);
    info = built.fill(s_info, info);
    check_levels(m_Reset, observation);
    check_levels(m_Reset, info);
    return kv::call_kw(cls, {observation, info}, kw_reset.h());
  });
}

template <const kv::Ref *Method, const kv::Ref *Response>
nb::object handle_no_arg_ignored(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, *Method, req, [&] {
    sim_call(self, *Method, {});
    return kv::call(response_class(*Response), {});
  });
}

nb::object handle_set_scenario(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_SetScenario, req, [&] {
    sim_call(self, m_SetScenario, {req});
    return kv::call(response_class(r_SetScenario), {});
  });
}

nb::object handle_set_render_mode(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, m_SetRenderMode, req, [&] {
    sim_call(self, m_SetRenderMode, {kv::getattr(req, s_mode)});
    return kv::call(response_class(r_SetRenderMode), {});
  });
}

template <const kv::Ref *Method, const kv::Ref *Response, const kv::Ref *Kw>
nb::object handle_get_value(nb::handle self, nb::handle req, nb::handle) {
  return unary(self, *Method, req, [&] {
    nb::object value = sim_call(self, *Method, {});
    return kv::call_kw(response_class(*Response), {S_checked(*Method, value)}, Kw->h());
  });
}

// ------------------------------------------------------------------ Step stream

// One request of a Step stream: steps 1 to 7; returns the response. A
// response the client could not parse fails the stream here (check_levels).
nb::object step_one(nb::handle self, nb::handle req) {
  hand_off(self, m_Step, c_req, req);
  nb::object action = D(kv::getattr(req, s_action));
  nb::object result = sim_call(self, m_Step, {action});
  nb::object v[5];  // observation, reward, terminated, truncated, info
  unpack(result, v, 5);
  kv::call(kv::getattr(kv::getattr(self, s_state_attr), s_update), {v[0], action, v[1]});
  nb::object cls = response_class(r_Step);
  InPlace built(cls, g_StepResponse);
  nb::object observation = built.serialize(s_observation, v[0]);
  nb::object info = built.serialize(s_info, v[4]);
  nb::object reward = reward_field(v[1]);
  nb::object response = built.finish({{&s_reward, reward}, {&s_terminated, v[2]},
                                      {&s_truncated, v[3]}});
  if (response.is_valid()) {
    check_levels(m_Step, response, 0, built.levels());
  } else {
    observation = built.fill(s_observation, observation);
    info = built.fill(s_info, info);
    check_levels(m_Step, observation);
    check_levels(m_Step, info);
    response =
        reward.is_valid()
            ? kv::call_kw(cls, {observation, reward, v[2], v[3], info}, kw_step_full.h())
            : kv::call_kw(cls, {observation, v[2], v[3], info}, kw_step_no_reward.h());
  }
  hand_off(self, m_Step, c_res, response);
  return response;
}

// step_one as a fast C function of two positional arguments (servicer,
// request), for the Step generator below.
PyObject *step_one_fast(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  kv::NativeEntry entry;  // not a kv::method: entered here
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_step_one() takes 2 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  return kv::to_python([&] { return step_one(args[0], args[1]).release().ptr(); },
                       (PyObject *)nullptr);
}

PyMethodDef g_step_one_def = {"_step_one", (PyCFunction)(void (*)())step_one_fast, METH_FASTCALL,
                              nullptr};

// `Relaygate.Step` is a real generator function: calling it only creates the
// generator; each response asked for reads one request and runs step_one on
// it. A failure ends the generator with that exception, and nothing more is
// read after it. The loop is the interpreter's own; the work of each request
// is step_one.
const char *const kStepSource =
    "def _make(_step_one):\n"
    "    def Step(self, req_it, _):\n"
    "        for req in req_it:\n"
    "            yield _step_one(self, req)\n"
    "    return Step\n";

nb::object make_step(nb::handle module) {
  nb::object step_one_fn = kv::steal_or_throw(PyCFunction_New(&g_step_one_def, nullptr));
  nb::object step = kv::python_code(module, kStepSource, {step_one_fn});
  step.attr("__qualname__") = nb::str("Relaygate.Step");
  return step;
}

// ------------------------------------------------------------------ operations


// ------------------------------------------------------------------ construction

void init(nb::handle self, nb::handle server_impl, nb::handle enable_historian) {
  nb::object sim = kv::call(server_impl, {});
  kv::setattr(self, s_server_impl, sim);
  nb::object feed = kv::call_kw(global(s_Recordfeed), {enable_historian}, kw_is_enabled.h());
  kv::setattr(self, s_recordfeed, feed);
  kv::setattr(self, s_state_attr, kv::call(global(s_State), {}));
  nb::object environ = kv::getattr(global(s_os), s_environ);
  kv::setattr(self, s_sim_id, kv::call(kv::getattr(environ, s_get), {k_sim_env, k_sim_unknown}));
  kv::setattr(self, s_run_id, k_unknown);
}

void handle_log(nb::handle self, nb::handle attr_name, nb::handle category, nb::handle obj) {
  kv::check_exact(attr_name, &PyUnicode_Type, "attr");
  kv::check_exact(category, &PyUnicode_Type, "category");
  nb::object add_item = kv::getattr(kv::getattr(self, s_recordfeed), s_add_item);
  nb::object record = kv::steal_or_throw(PyDict_New());
  auto put = [&](const kv::Ref &key, nb::handle value) {
    if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  };
  put(k_run_id, kv::getattr(self, s_run_id));
  put(k_sim_id, kv::getattr(self, s_sim_id));
  put(k_method, attr_name);
  put(k_category, category);
  put(k_data, obj);
  kv::call(add_item, {record});
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
#define KV_NAME(var, text) var = kv::intern(text)
  KV_NAME(s_logger, "logger");
  KV_NAME(s_log, "log");
  KV_NAME(s_api, "api");
  KV_NAME(s_Serializer, "Serializer");
  KV_NAME(s_Deserializer, "Deserializer");
  KV_NAME(s_Formpacker, "Formpacker");
  KV_NAME(s_State, "State");
  KV_NAME(s_Recordfeed, "Recordfeed");
  KV_NAME(s_os, "os");
  KV_NAME(s_environ, "environ");
  KV_NAME(s_get, "get");
  KV_NAME(s_serialize, "serialize");
  KV_NAME(s_deserialize, "deserialize");
  KV_NAME(s_wrap_in_space, "wrap_in_space");
  KV_NAME(s_update, "update");
  KV_NAME(s_add_item, "add_item");
  KV_NAME(s_handle_log, "_handle_log");
  KV_NAME(s_server_impl, "_server_impl");
  KV_NAME(s_recordfeed, "_recordfeed");
  KV_NAME(s_state_attr, "_state");
  KV_NAME(s_sim_id, "sim_id");
  KV_NAME(s_run_id, "run_id");
  KV_NAME(s_runId, "runId");
  KV_NAME(s_envId, "envId");
  KV_NAME(s_action, "action");
  KV_NAME(s_mode, "mode");
  KV_NAME(s_state, "state");
  KV_NAME(s_reward, "reward");
  KV_NAME(s_state_next, "state_next");
  KV_NAME(s_action_next, "action_next");
  KV_NAME(s_observation, "observation");
  KV_NAME(s_info, "info");
  KV_NAME(s_terminated, "terminated");
  KV_NAME(s_truncated, "truncated");
  KV_NAME(m_Make, "Make");
  KV_NAME(m_State, "State");
  KV_NAME(m_ObservationSpaceInfo, "ObservationSpaceInfo");
  KV_NAME(m_ActionSpaceInfo, "ActionSpaceInfo");
  KV_NAME(m_ActionSpaceSample, "ActionSpaceSample");
  KV_NAME(m_Reset, "Reset");
  KV_NAME(m_Step, "Step");
  KV_NAME(m_Close, "Close");
  KV_NAME(m_SetScenario, "SetScenario");
  KV_NAME(m_GetScenario, "GetScenario");
  KV_NAME(m_SetRenderMode, "SetRenderMode");
  KV_NAME(m_GetRenderMode, "GetRenderMode");
  KV_NAME(m_GetRender, "GetRender");
  KV_NAME(c_req, "req");
  KV_NAME(c_res, "res");
  KV_NAME(r_Make, "MakeResponse");
  KV_NAME(r_State, "StateResponse");
  KV_NAME(r_ObservationSpaceInfo, "ObservationSpaceInfoResponse");
  KV_NAME(r_ActionSpaceInfo, "ActionSpaceInfoResponse");
  KV_NAME(r_ActionSpaceSample, "ActionSpaceSampleResponse");
  KV_NAME(r_Reset, "ResetResponse");
  KV_NAME(r_Step, "StepResponse");
  KV_NAME(r_Close, "CloseResponse");
  KV_NAME(r_SetScenario, "SetScenarioResponse");
  KV_NAME(r_GetScenario, "GetScenarioResponse");
  KV_NAME(r_SetRenderMode, "SetRenderModeResponse");
  KV_NAME(r_GetRenderMode, "GetRenderModeResponse");
  KV_NAME(r_GetRender, "GetRenderResponse");
  KV_NAME(k_sim_unknown, "sim-unknown");
  KV_NAME(k_unknown, "unknown");
  KV_NAME(k_sim_env, "KORVANTIS_SIM_ID");
  KV_NAME(k_run_id, "run_id");
  KV_NAME(k_sim_id, "sim_id");
  KV_NAME(k_method, "method");
  KV_NAME(k_category, "category");
  KV_NAME(k_data, "data");
  KV_NAME(s_ListFields, "ListFields");
  KV_NAME(s_message_type, "message_type");
  KV_NAME(s_GetOptions, "GetOptions");
  KV_NAME(s_map_entry, "map_entry");
  KV_NAME(s_fields_by_name, "fields_by_name");
  KV_NAME(s_value, "value");
  KV_NAME(s_values, "values");
#undef KV_NAME
  kw_spec = kv::names({"spec"});
  kw_state_full = kv::names({"s", "a", "r", "s_next", "a_next"});
  kw_state_no_r = kv::names({"s", "a", "s_next", "a_next"});
  kw_result = kv::names({"result"});
  kw_action = kv::names({"action"});
  kw_reset = kv::names({"observation", "info"});
  kw_step_full = kv::names({"observation", "reward", "terminated", "truncated", "info"});
  kw_step_no_reward = kv::names({"observation", "terminated", "truncated", "info"});
  kw_scenario = kv::names({"scenario"});
  kw_render_mode = kv::names({"render_mode"});
  kw_image = kv::names({"image"});
  kw_is_enabled = kv::names({"is_enabled"});
  kw_state_ctor = kv::names({"state", "action", "reward"});

  // Imports, in the order of a Python module body.
  m.attr("os") = kv::import("os");
  nb::object typing = kv::import("typing");
  m.attr("TypeVar") = typing.attr("TypeVar");
  m.attr("api") = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  g_Message = kv::import_attr("google.protobuf.message", "Message");
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("Recordfeed") = kv::import_attr("korvantis.grpc.server.recordfeed", "Recordfeed");
  m.attr("State") = kv::import_attr("korvantis.grpc.server.memoboard", "State");
  m.attr("Deserializer") = kv::import_attr("korvantis.utils.deserializer", "Deserializer");
  m.attr("Serializer") = kv::import_attr("korvantis.utils.serializer", "Serializer");
  g_serialize = m.attr("Serializer").attr("serialize");
  g_serialize_into = kv::shared_fn("korvantis.utils.serializer.serialize_into");
  g_StepResponse = m.attr("api").attr("StepResponse");
  g_ResetResponse = m.attr("api").attr("ResetResponse");
  m.attr("Formpacker") = kv::import_attr("korvantis.utils.formpacker", "Formpacker");
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  m.attr("T") = kv::call(typing.attr("TypeVar"), {nb::str("T")});

  using H = nb::object (*)(nb::handle, nb::handle, nb::handle);
  auto handler = [&m](const char *name, H fn) {
    return kv::python_method(
        m, "Relaygate", name,
        kv::instance_fn(name, fn, nb::arg("req").none(), nb::arg("_").none()), {{"req"}, {"_"}});
  };

  nb::dict ns;
  nb::dict init_annotations;
  init_annotations["server_impl"] = m.attr("T");  // the declared type of server_impl
  ns["__init__"] = kv::python_method(m, "Relaygate", "__init__",
                                     kv::instance_fn("__init__", &init,
                                                     nb::arg("server_impl").none(),
                                                     nb::arg("enable_historian").none() = false),
                                     {{"server_impl"}, {"enable_historian", Py_False}},
                                     init_annotations);
  ns["Make"] = handler("Make", &handle_make);
  ns["State"] = handler("State", &handle_state);
  ns["ObservationSpaceInfo"] =
      handler("ObservationSpaceInfo",
              &handle_space_info<&m_ObservationSpaceInfo, &r_ObservationSpaceInfo>);
  ns["ActionSpaceInfo"] = handler("ActionSpaceInfo",
                                  &handle_space_info<&m_ActionSpaceInfo, &r_ActionSpaceInfo>);
  ns["ActionSpaceSample"] = handler("ActionSpaceSample", &handle_sample);
  ns["Reset"] = handler("Reset", &handle_reset);
  ns["Step"] = make_step(m);
  ns["Close"] = handler("Close", &handle_no_arg_ignored<&m_Close, &r_Close>);
  ns["SetScenario"] = handler("SetScenario", &handle_set_scenario);
  ns["GetScenario"] = handler("GetScenario",
                              &handle_get_value<&m_GetScenario, &r_GetScenario, &kw_scenario>);
  ns["SetRenderMode"] = handler("SetRenderMode", &handle_set_render_mode);
  ns["GetRenderMode"] =
      handler("GetRenderMode",
              &handle_get_value<&m_GetRenderMode, &r_GetRenderMode, &kw_render_mode>);
  ns["GetRender"] =
      handler("GetRender", &handle_get_value<&m_GetRender, &r_GetRender, &kw_image>);
  // The instance's binding of this method object is a plain bound method the
  // handlers can recognise (see hand_off).
  nb::object handle_log_fn = kv::python_method(
      m, "Relaygate", "_handle_log",
      kv::instance_fn("_handle_log", &handle_log, nb::arg("attr").none(),
                      nb::arg("category").none(), nb::arg("obj").none()),
      {{"attr"}, {"category"}, {"obj"}});
  g_handle_log = kv::Ref(handle_log_fn);
  ns["_handle_log"] = handle_log_fn;

  kv::make_plain_class(m, "Relaygate", ns);
  kv::document(
      m, "Relaygate",
      "The gRPC servicer that serves one simulator: register it with\n"
      "`add_KorvantisServicer_to_server` (as `python -m korvantis.serve` does); each of its 13\n"
      "operations answers the API operation of the same name. `server_impl` is the simulator\n"
      "class (a `Worldbase`, or any class with its twelve operations), called once with no\n"
      "arguments; `enable_historian` makes its `Recordfeed` publish a record of every request\n"
      "and response to the pub/sub sidecar. `sim_id` is $KORVANTIS_SIM_ID (\"sim-unknown\"),\n"
      "`run_id` the latest `Make`'s run id (\"unknown\" before one).\n"
      "Every handler hands its request's record to the publisher, calls the simulator,\n"
      "converts through `Serializer` and `Deserializer` and hands over its response's record.\n"
      "Nothing is caught: what fails (the simulator, a codec, the publisher) raises, and gRPC\n"
      "answers the call with an error status. A response nested deeper than protobuf's parser\n"
      "reads (the response and 100 levels inside it) is refused with ValueError \"[Relaygate]\n"
      "The <operation> response is nested <n> messages deep; ...\" before its record is\n"
      "handed over, so that the client gets that error instead of a response it cannot read.\n"
      "No lock: overlapping calls reach the simulator at the same time.",
      {{"Make",
        "Log the request's run id, keep it as `run_id`, call the simulator's `Make` with the\n"
        "request's `envId` and return a `MakeResponse` whose `spec` is the serialized spec.\n"
        "Raises what fails (after the log line and the new `run_id`)."},
       {"State",
        "Return a `StateResponse` of the `State` record: `s`, `a`, `s_next`, `a_next` serialized,\n"
        "`r` the recorded reward as a float (unset while no step has followed the latest\n"
        "`Reset`). Raises what fails."},
       {"ObservationSpaceInfo",
        "Return an `ObservationSpaceInfoResponse` whose `result` is the simulator's observation\n"
        "space as a `Space`. Raises what fails: ValueError \"[Serializer] Unsupported Type:\n"
        "<class ...>\" for a space class defined outside gymnasium's spaces package (a subclass\n"
        "of `Box` too), ValueError \"Unsupported action space type: <class 'NoneType'>\" for a\n"
        "class of that package the writer does not know (`Space` itself; `OneOf` of gymnasium\n"
        "1.x) and for a space of no kind it knows inside a `Dict`, `Tuple` or `Sequence`."},
       {"ActionSpaceInfo",
        "Return an `ActionSpaceInfoResponse` whose `result` is the simulator's action space as a\n"
        "`Space`. Raises what fails, as `ObservationSpaceInfo` does: ValueError \"[Serializer]\n"
        "Unsupported Type: <class ...>\" for a space class defined outside gymnasium's spaces\n"
        "package, ValueError \"Unsupported action space type: <class 'NoneType'>\" for one of\n"
        "that package the writer does not know and for one of no kind it knows inside a\n"
        "`Dict`, `Tuple` or `Sequence`."},
       {"ActionSpaceSample",
        "Return an `ActionSpaceSampleResponse` whose `action` holds one element, the simulator's\n"
        "sample, serialized. Raises what fails."},
       {"Reset",
        "Call the simulator's `Reset`, start a new `State` record holding its observation, and\n"
        "return a `ResetResponse` of the observation and the info, serialized. Raises what fails\n"
        "(ValueError for a result that is not exactly two values; the record is then kept)."},
       {"Step",
        "Serve a Step stream: return a generator that, for each request of `req_it` in turn,\n"
        "deserializes its action, calls the simulator's `Step`, shifts the `State` record and\n"
        "yields a `StepResponse` (observation and info serialized; reward, terminated and\n"
        "truncated as returned). A failure (ValueError for a result that is not exactly five\n"
        "values, or for a response nested deeper than the client's parser reads) ends the\n"
        "stream with that error; responses already yielded stand."},
       {"Close",
        "Call the simulator's `Close` and return an empty `CloseResponse`; nothing else changes.\n"
        "Raises what fails."},
       {"SetScenario",
        "Call the simulator's `SetScenario` with the request message itself and return an empty\n"
        "`SetScenarioResponse`. Raises what fails."},
       {"GetScenario",
        "Return a `GetScenarioResponse` whose `scenario` is the simulator's scenario object,\n"
        "serialized. Raises what fails (TypeError for a result that is no scenario object)."},
       {"SetRenderMode",
        "Call the simulator's `SetRenderMode` with the request's `mode` and return an empty\n"
        "`SetRenderModeResponse`. Raises what fails."},
       {"GetRenderMode",
        "Return a `GetRenderModeResponse` whose `render_mode` is the simulator's render mode,\n"
        "serialized. Raises what fails."},
       {"GetRender",
        "Return a `GetRenderResponse` whose `image` is the simulator's frame, serialized. Raises\n"
        "what fails."}});
}
