// korvantis.grpc.client.simlink: the training side's client of a served
// simulator.
//
// `Simlink` connects to a simulator server, has it create the environment,
// fetches both spaces and then runs reset/step loops. Every operation but the
// constructor runs inside `handle_grpc_errors`' wrapper, which logs a failure
// (tag "grpc") and returns None instead of raising.
//
// The module globals (`logger`, `grpc`, `api_v1`, `api_service_v1`, `Keybag`,
// `Serializer`, `Deserializer`) are read when an operation runs, as a Python
// module body's globals are, so they can be replaced after import. Instance
// state lives in the instance `__dict__` under the attribute names below.
#include "kv.h"

namespace {

kv::Globals global;  // this module's globals, read at call time
kv::Ref g_module;    // this module

// Interned names.
kv::Ref s_logger, s_grpc, s_api_v1, s_api_service_v1, s_Keybag, s_Serializer, s_Deserializer;
kv::Ref s_log, s_RpcError, s_code, s_details, s_serialize, s_deserialize, s_get;
kv::Ref s_runId, s_simId, s_envId, s_address, s_reward_func, s_render_mode, s_stop,
    s_env_config_korvantis, s_channel, s_client, s_spec, s_action_space, s_observation_space;
kv::Ref s__action_space_info, s__observation_space_info, s_insecure_channel, s_KorvantisStub;
kv::Ref s_Make, s_State, s_ObservationSpaceInfo, s_ActionSpaceInfo, s_ActionSpaceSample, s_Reset,
    s_Step, s_Close, s_SetScenario, s_GetScenario, s_SetRenderMode, s_GetRenderMode, s_GetRender;
kv::Ref s_MakeRequest, s_StateRequest, s_ObservationSpaceInfoRequest, s_ActionSpaceInfoRequest,
    s_ActionSpaceSampleRequest, s_ResetRequest, s_StepRequest, s_CloseRequest,
    s_SetScenarioRequest, s_GetScenarioRequest, s_SetRenderModeRequest, s_GetRenderModeRequest,
    s_GetRenderRequest;
kv::Ref s_result, s_observation, s_info, s_terminated, s_truncated, s_s, s_a, s_r, s_s_next,
    s_a_next, s_action, s_image, s_HasField, s_reward_func_key, s_grpc_tag;
kv::Ref kw_run_env, kw_action, kw_scenario, kw_mode, kw_options;
kv::Ref channel_options;  // gRPC's message-size limits lifted (protobuf's 2 GiB remains)

// ------------------------------------------------------------------ helpers

// A global's attribute, e.g. Serializer.serialize or api_v1.StepRequest.
nb::object global_attr(const kv::Ref &global_name, const kv::Ref &name) {
  return kv::getattr(global(global_name), name);
}

nb::object serialize(nb::handle value) {
  return kv::call(global_attr(s_Serializer, s_serialize), {value});
}

nb::object deserialize(nb::handle message) {
  return kv::call(global_attr(s_Deserializer, s_deserialize), {message});
}

// An empty request message of api_v1.
nb::object request(const kv::Ref &cls) { return kv::call(global_attr(s_api_v1, cls), {}); }

// self.client.<op>(req)
nb::object unary(nb::handle self, const kv::Ref &op, nb::handle req) {
  nb::object client = kv::getattr(self, s_client);
  return kv::call(kv::getattr(client, op), {req});
}

// logger.log(message, [tag])
void log_tagged(nb::handle message, nb::handle tag) {
  nb::object tags = kv::steal_or_throw(PyList_New(1));
  PyList_SET_ITEM(tags.ptr(), 0, tag.inc_ref().ptr());
  kv::call(global_attr(s_logger, s_log), {message, tags});
}

// One line of `init`, tagged with the environment id.
void log_init(nb::handle self, const char *message) {
  nb::object env_id = kv::getattr(self, s_envId);
  log_tagged(nb::str(message), env_id);
}

// ------------------------------------------------------------------ error wrapper

nb::object str_of(nb::handle v) { return kv::steal_or_throw(PyObject_Str(v.ptr())); }

// Log the exception held by `err`; an error raised while logging leaves with
// `err` as its context, as one raised inside an `except` block would.
void log_failure(kv::Caught &err) {
  err.while_handling([&] {
    nb::handle e(err.value);
    nb::object rpc_error = global_attr(s_grpc, s_RpcError);
    bool is_rpc = kv::isinstance(e, rpc_error);
    nb::object message;
    if (is_rpc) {
      nb::object code = str_of(kv::call(kv::getattr(e, s_code), {}));
      nb::object details = str_of(kv::call(kv::getattr(e, s_details), {}));
      message = kv::steal_or_throw(PyUnicode_FromFormat("%U: %U", code.ptr(), details.ptr()));
    } else {
      message = str_of(e);
    }
    log_tagged(message, s_grpc_tag.h());
  });
}

nb::object wrapper_call(nb::handle func, nb::args args, nb::kwargs kwargs) {
  if (PyDict_GET_SIZE(kwargs.ptr()) != 0) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    PyDict_Next(kwargs.ptr(), &pos, &key, &value);
    PyErr_Format(PyExc_TypeError,
                 "handle_grpc_errors.<locals>.wrapper() got an unexpected keyword argument '%U'",
                 key);
    throw nb::python_error();
  }
  PyObject *res = PyObject_Call(func.ptr(), args.ptr(), nullptr);
  if (res) return nb::steal(res);
  kv::Caught err;
  // Not an Exception (keyboard interrupt, system exit): pass it on untouched.
  if (!err.is_exception()) err.reraise();
  log_failure(err);
  return nb::none();
}

nb::object handle_grpc_errors(nb::handle func) {
  nb::object f = nb::borrow(func);
  nb::object fn = nb::cpp_function(
      [f](nb::args args, nb::kwargs kwargs) { return wrapper_call(f, args, kwargs); },
      nb::name("wrapper"));
  // `def wrapper(*args)`: binds to the instance like a plain function and
  // reports the name `wrapper`.
  return kv::python_function(g_module, "handle_grpc_errors.<locals>.wrapper", fn, {{"*args"}});
}

// ------------------------------------------------------------------ operations

void simlink_init(nb::handle self, nb::handle runId, nb::handle simId, nb::handle envId,
                  nb::handle address, nb::handle env_config_korvantis) {
  kv::setattr(self, s_runId, runId);
  kv::setattr(self, s_simId, simId);
  kv::setattr(self, s_envId, envId);
  kv::setattr(self, s_address, address);
  nb::object reward_func = kv::call(kv::getattr(env_config_korvantis, s_get),
                                    {s_reward_func_key.h(), nb::none()});
  kv::setattr(self, s_reward_func, reward_func);
  kv::setattr(self, s_render_mode, nb::none());
  kv::setattr(self, s_stop, nb::handle(Py_False));
  kv::setattr(self, s_env_config_korvantis, env_config_korvantis);
}

nb::object op_init(nb::handle self) {
  {
    nb::object address = kv::getattr(self, s_address);
    nb::object text = kv::steal_or_throw(PyObject_Format(address.ptr(), nullptr));
    nb::object message =
        kv::steal_or_throw(PyUnicode_FromFormat("Trying to connect on %U", text.ptr()));
    log_tagged(message, kv::getattr(self, s_envId));
  }
  // A new list each time: the channel keeps nothing of it, a caller may.
  nb::object options = kv::steal_or_throw(PySequence_List(channel_options.ptr()));
  nb::object channel = kv::call_kw(global_attr(s_grpc, s_insecure_channel),
                                   {kv::getattr(self, s_address), options}, kw_options);
  kv::setattr(self, s_channel, channel);
  log_init(self, "Initializing Client");
  nb::object client = kv::call(global_attr(s_api_service_v1, s_KorvantisStub),
                               {kv::getattr(self, s_channel)});
  kv::setattr(self, s_client, client);
  log_init(self, "Creating environment");
  nb::object req =
      kv::call_kw(global_attr(s_api_v1, s_MakeRequest),
                  {kv::getattr(self, s_runId), kv::getattr(self, s_envId)}, kw_run_env);
  nb::object res = unary(self, s_Make, req);
  nb::object spec = deserialize(kv::getattr(res, s_spec));
  kv::setattr(self, s_spec, kv::call(global(s_Keybag), {spec}));
  log_init(self, "Getting Action Space");
  kv::setattr(self, s_action_space, kv::call(kv::getattr(self, s__action_space_info), {}));
  log_init(self, "Getting Observation Space");
  kv::setattr(self, s_observation_space,
              kv::call(kv::getattr(self, s__observation_space_info), {}));
  log_init(self, "Initialization Done");
  return nb::none();
}

nb::object op__observation_space_info(nb::handle self) {
  nb::object res = unary(self, s_ObservationSpaceInfo, request(s_ObservationSpaceInfoRequest));
  return deserialize(kv::getattr(res, s_result));
}

nb::object op_observation_space_info(nb::handle self) {
  return kv::getattr(self, s_observation_space);
}

nb::object op__action_space_info(nb::handle self) {
  nb::object res = unary(self, s_ActionSpaceInfo, request(s_ActionSpaceInfoRequest));
  return deserialize(kv::getattr(res, s_result));
}

nb::object op_action_space_info(nb::handle self) { return kv::getattr(self, s_action_space); }

nb::object op_reset(nb::handle self) {
  nb::object res = unary(self, s_Reset, request(s_ResetRequest));
  nb::object observation = deserialize(kv::getattr(res, s_observation));
  nb::object info = deserialize(kv::getattr(res, s_info));
  return nb::make_tuple(observation, info);
}

nb::object op_state(nb::handle self) {
  nb::object res = unary(self, s_State, request(s_StateRequest));
  nb::object s = deserialize(kv::getattr(res, s_s));
  nb::object a = deserialize(kv::getattr(res, s_a));
  // `r` is the reward itself, a plain optional number: absent while no step
  // has followed the latest reset.
  nb::object has_r = kv::call(kv::getattr(res, s_HasField), {s_r.h()});
  nb::object r = kv::truth(has_r) ? kv::getattr(res, s_r) : nb::none();
  nb::object s_next = deserialize(kv::getattr(res, s_s_next));
  nb::object a_next = deserialize(kv::getattr(res, s_a_next));
  return nb::make_tuple(s, a, r, s_next, a_next);
}

nb::object op_action_space_sample(nb::handle self) {
  nb::object res = unary(self, s_ActionSpaceSample, request(s_ActionSpaceSampleRequest));
  nb::object actions = kv::getattr(res, s_action);
  nb::object out = kv::steal_or_throw(PyList_New(0));
  nb::object it = kv::iter(actions);
  while (nb::object element = kv::next(it)) {
    if (PyList_Append(out.ptr(), deserialize(element).ptr()) < 0) throw nb::python_error();
  }
  return out;
}

nb::object op_step(nb::handle self, nb::handle action) {
  nb::object encoded = serialize(action);
  nb::object req = kv::call_kw(global_attr(s_api_v1, s_StepRequest), {encoded}, kw_action);
  // One new stream per call, carrying exactly this one request.
  nb::object one = kv::steal_or_throw(PyList_New(1));
  PyList_SET_ITEM(one.ptr(), 0, req.inc_ref().ptr());
  nb::object requests = kv::iter(one);
  nb::object responses = unary(self, s_Step, requests);
  nb::object it = kv::iter(responses);
  nb::object res = kv::next(it);
  if (!res) return nb::none();  // the stream ended without a response
  nb::object observation = deserialize(kv::getattr(res, s_observation));
  nb::object info = deserialize(kv::getattr(res, s_info));
  // The reward is computed here; the server's `reward` field is not read.
  nb::object reward = kv::call(kv::getattr(self, s_reward_func), {observation});
  nb::object terminated = kv::getattr(res, s_terminated);
  nb::object truncated = kv::getattr(res, s_truncated);
  return nb::make_tuple(observation, reward, terminated, truncated, info);
}

nb::object op_close(nb::handle self) {
  unary(self, s_Close, request(s_CloseRequest));
  return nb::none();
}

nb::object op_set_scenario(nb::handle self, nb::handle scenario) {
  nb::object encoded = serialize(scenario);
  nb::object req = kv::call_kw(global_attr(s_api_v1, s_SetScenarioRequest), {encoded}, kw_scenario);
  unary(self, s_SetScenario, req);
  return nb::none();
}

nb::object op_get_scenario(nb::handle self) {
  return unary(self, s_GetScenario, request(s_GetScenarioRequest));
}

nb::object op_set_render_mode(nb::handle self, nb::handle render_mode) {
  kv::setattr(self, s_render_mode, render_mode);
  nb::object req =
      kv::call_kw(global_attr(s_api_v1, s_SetRenderModeRequest), {render_mode}, kw_mode);
  return unary(self, s_SetRenderMode, req);
}

nb::object op_get_render_mode(nb::handle self) {
  nb::object res = unary(self, s_GetRenderMode, request(s_GetRenderModeRequest));
  return deserialize(kv::getattr(res, s_render_mode));
}

nb::object op_get_render(nb::handle self) {
  nb::object res = unary(self, s_GetRender, request(s_GetRenderRequest));
  return deserialize(kv::getattr(res, s_image));
}

void intern_names() {
  s_logger = kv::intern("logger");
  s_grpc = kv::intern("grpc");
  s_api_v1 = kv::intern("api_v1");
  s_api_service_v1 = kv::intern("api_service_v1");
  s_Keybag = kv::intern("Keybag");
  s_Serializer = kv::intern("Serializer");
  s_Deserializer = kv::intern("Deserializer");
  s_log = kv::intern("log");
  s_RpcError = kv::intern("RpcError");
  s_code = kv::intern("code");
  s_details = kv::intern("details");
  s_serialize = kv::intern("serialize");
  s_deserialize = kv::intern("deserialize");
  s_get = kv::intern("get");
  s_runId = kv::intern("runId");
  s_simId = kv::intern("simId");
  s_envId = kv::intern("envId");
  s_address = kv::intern("address");
  s_reward_func = kv::intern("reward_func");
  s_render_mode = kv::intern("render_mode");
  s_stop = kv::intern("stop");
  s_env_config_korvantis = kv::intern("env_config_korvantis");
  s_channel = kv::intern("channel");
  s_client = kv::intern("client");
  s_spec = kv::intern("spec");
  s_action_space = kv::intern("action_space");
  s_observation_space = kv::intern("observation_space");
  s__action_space_info = kv::intern("_action_space_info");
  s__observation_space_info = kv::intern("_observation_space_info");
  s_insecure_channel = kv::intern("insecure_channel");
  s_KorvantisStub = kv::intern("KorvantisStub");
  s_Make = kv::intern("Make");
  s_State = kv::intern("State");
  s_ObservationSpaceInfo = kv::intern("ObservationSpaceInfo");
  s_ActionSpaceInfo = kv::intern("ActionSpaceInfo");
  s_ActionSpaceSample = kv::intern("ActionSpaceSample");
  s_Reset = kv::intern("Reset");
  s_Step = kv::intern("Step");
  s_Close = kv::intern("Close");
  s_SetScenario = kv::intern("SetScenario");
  s_GetScenario = kv::intern("GetScenario");
  s_SetRenderMode = kv::intern("SetRenderMode");
  s_GetRenderMode = kv::intern("GetRenderMode");
  s_GetRender = kv::intern("GetRender");
  s_MakeRequest = kv::intern("MakeRequest");
  s_StateRequest = kv::intern("StateRequest");
  s_ObservationSpaceInfoRequest = kv::intern("ObservationSpaceInfoRequest");
  s_ActionSpaceInfoRequest = kv::intern("ActionSpaceInfoRequest");
  s_ActionSpaceSampleRequest = kv::intern("ActionSpaceSampleRequest");
  s_ResetRequest = kv::intern("ResetRequest");
  s_StepRequest = kv::intern("StepRequest");
  s_CloseRequest = kv::intern("CloseRequest");
  s_SetScenarioRequest = kv::intern("SetScenarioRequest");
  s_GetScenarioRequest = kv::intern("GetScenarioRequest");
  s_SetRenderModeRequest = kv::intern("SetRenderModeRequest");
  s_GetRenderModeRequest = kv::intern("GetRenderModeRequest");
  s_GetRenderRequest = kv::intern("GetRenderRequest");
  s_result = kv::intern("result");
  s_observation = kv::intern("observation");
  s_info = kv::intern("info");
  s_terminated = kv::intern("terminated");
  s_truncated = kv::intern("truncated");
  s_s = kv::intern("s");
  s_a = kv::intern("a");
  s_r = kv::intern("r");
  s_s_next = kv::intern("s_next");
  s_a_next = kv::intern("a_next");
  s_action = kv::intern("action");
  s_image = kv::intern("image");
  s_HasField = kv::intern("HasField");
  s_reward_func_key = kv::intern("reward_func");
  s_grpc_tag = kv::intern("grpc");
  kw_run_env = kv::names({"runId", "envId"});
  kw_action = kv::names({"action"});
  kw_scenario = kv::names({"scenario"});
  kw_mode = kv::names({"mode"});
  kw_options = kv::names({"options"});
  channel_options = kv::Ref(nb::make_tuple(
      nb::make_tuple(nb::str("grpc.max_send_message_length"), nb::int_(-1)),
      nb::make_tuple(nb::str("grpc.max_receive_message_length"), nb::int_(-1))));
}

// A wrapped operation for the class namespace.
template <typename Func, typename... Extra>
nb::object operation(const char *name, Func &&f, const Extra &...extra) {
  nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
  return handle_grpc_errors(fn);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  intern_names();
  global.bind(m);
  g_module = m;

  // Imports, in this order.
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("grpc") = kv::import("grpc");
  m.attr("api_v1") = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("api_service_v1") = kv::import("korvantis.proto.korvantis.v1.main_pb2_grpc");
  m.attr("Keybag") = kv::import_attr("korvantis.utils.keybag", "Keybag");
  m.attr("Deserializer") = kv::import_attr("korvantis.utils.deserializer", "Deserializer");
  m.attr("Serializer") = kv::import_attr("korvantis.utils.serializer", "Serializer");

  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

  m.attr("handle_grpc_errors") = kv::python_function(
      m, "handle_grpc_errors",
      nb::cpp_function(&handle_grpc_errors, nb::name("handle_grpc_errors"),
                       nb::arg("func").none()),
      {{"func"}},
      "Wrap `func` so that a failure is logged (tag \"grpc\") and None returned; the "
      "wrapper takes positional arguments only.");

  nb::dict ns;
  nb::dict metadata;
  nb::list modes;
  modes.append(nb::str("human"));
  metadata["render.modes"] = modes;
  ns["metadata"] = metadata;
  ns["__init__"] = kv::python_method(
      m, "Simlink", "__init__",
      kv::instance_fn("__init__", &simlink_init, nb::arg("runId").none(), nb::arg("simId").none(),
                      nb::arg("envId").none(), nb::arg("address").none(),
                      nb::arg("env_config_korvantis").none()),
      {{"runId"}, {"simId"}, {"envId"}, {"address"}, {"env_config_korvantis"}});

  nb::arg self = nb::arg("self").none();
  ns["init"] = operation("init", &op_init, self);
  ns["_observation_space_info"] =
      operation("_observation_space_info", &op__observation_space_info, self);
  ns["observation_space_info"] =
      operation("observation_space_info", &op_observation_space_info, self);
  ns["_action_space_info"] = operation("_action_space_info", &op__action_space_info, self);
  ns["action_space_info"] = operation("action_space_info", &op_action_space_info, self);
  ns["reset"] = operation("reset", &op_reset, self);
  ns["state"] = operation("state", &op_state, self);
  ns["action_space_sample"] = operation("action_space_sample", &op_action_space_sample, self);
  ns["step"] = operation("step", &op_step, self, nb::arg("action").none());
  ns["close"] = operation("close", &op_close, self);
  ns["set_scenario"] = operation("set_scenario", &op_set_scenario, self, nb::arg("scenario").none());
  ns["get_scenario"] = operation("get_scenario", &op_get_scenario, self);
  ns["set_render_mode"] =
      operation("set_render_mode", &op_set_render_mode, self, nb::arg("render_mode").none());
  ns["get_render_mode"] = operation("get_render_mode", &op_get_render_mode, self);
  ns["get_render"] = operation("get_render", &op_get_render, self);

  kv::make_plain_class(m, "Simlink", ns);
}
