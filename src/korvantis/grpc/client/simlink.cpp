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

// Interned names.
kv::Ref s_get, s_runId, s_simId, s_envId, s_address, s_reward_func, s_render_mode, s_stop,
    s_env_config_korvantis;

// Becomes the class's `__init__`. It only fills attributes and contacts no server; `init` opens
// the channel later. Until `init` has run there is no `client` attribute, so a call such as
// `reset` ends as a logged AttributeError and returns None. Since the constructor is not wrapped
// by `handle_grpc_errors`, an error in here reaches the caller instead of the log.
void simlink_init(nb::handle self, nb::handle runId, nb::handle simId, nb::handle envId,
                  nb::handle address, nb::handle env_config_korvantis) {
  kv::setattr(self, s_runId, runId);
  kv::setattr(self, s_simId, simId);
  // Serves two purposes: `init` sends it in the MakeRequest, and the progress messages carry it as
  // their log tag, where failures carry "grpc" instead.
  kv::setattr(self, s_envId, envId);
  // Not checked here. `init` reads it for its first log message and again for the channel, so
  // assigning a new value before `init` changes the server that is contacted.
  kv::setattr(self, s_address, address);
  // The lookup goes through the config's own `get` with None as the default, so a config without
  // the key still constructs a client. The lack of a reward function shows only when `step` tries
  // to call it.
  nb::object reward_func = kv::call(kv::getattr(env_config_korvantis, s_get),
                                    {s_reward_func.h(), nb::none()});
  // As an instance attribute the function is not bound as a method, so `step` calls it with the
  // observation alone. With `lambda o: -abs(o)`, for instance, an observation of 3 gives a reward
  // of -3.
  kv::setattr(self, s_reward_func, reward_func);
  // Local record of the last mode requested. `set_render_mode` overwrites it before sending, while
  // `get_render_mode` asks the server and does not read it, so the two can differ after a failed
  // request.
  kv::setattr(self, s_render_mode, nb::none());
  kv::setattr(self, s_stop, nb::handle(Py_False));
  // The config is kept beside the function taken from it. A "reward_func" put into the config
  // afterwards does not reach `step`, which reads the attribute set above.
  kv::setattr(self, s_env_config_korvantis, env_config_korvantis);
}

// The error wrapper and the operations. Every operation blocks in a gRPC call
// on the caller's thread, which may be a daemon thread that the interpreter
// ends at exit, so the wrapper and the operations are Python code with no C++
// frame under them (see kv::python_code); the codecs do the conversions.
const char *const kOperationsSource = R"py(
def _make():
    def handle_grpc_errors(func):
        """Wrap `func` so that a failure is logged (tag "grpc") and None returned; the wrapper takes positional arguments only."""
        def wrapper(*args):
            try:
                return func(*args)
            except Exception as error:
                # Not an Exception (keyboard interrupt, system exit): passed on untouched.
                if isinstance(error, grpc.RpcError):
                    message = str(error.code()) + ': ' + str(error.details())
                else:
                    message = str(error)
                logger.log(message, ['grpc'])
                return None
        wrapper.__qualname__ = 'handle_grpc_errors.<locals>.wrapper'
        return wrapper
    handle_grpc_errors.__qualname__ = 'handle_grpc_errors'

    def log_init(self, message):
        logger.log(message, [self.envId])

    def init(self):
        logger.log('Trying to connect on ' + format(self.address, ''), [self.envId])
        # gRPC's message-size limits lifted: observations and actions of any
        # size the message layer can hold (2 GiB).
        self.channel = grpc.insecure_channel(self.address, options=[
            ('grpc.max_send_message_length', -1), ('grpc.max_receive_message_length', -1)])
        log_init(self, 'Initializing Client')
        self.client = api_service_v1.KorvantisStub(self.channel)
        log_init(self, 'Creating environment')
        req = api_v1.MakeRequest(runId=self.runId, envId=self.envId)
        res = self.client.Make(req)
        spec = Deserializer.deserialize(res.spec)
        self.spec = Keybag(spec)
        log_init(self, 'Getting Action Space')
        self.action_space = self._action_space_info()
        log_init(self, 'Getting Observation Space')
        self.observation_space = self._observation_space_info()
        log_init(self, 'Initialization Done')

    def _observation_space_info(self):
        req = api_v1.ObservationSpaceInfoRequest()
        return Deserializer.deserialize(self.client.ObservationSpaceInfo(req).result)

    def observation_space_info(self):
        return self.observation_space

    def _action_space_info(self):
        req = api_v1.ActionSpaceInfoRequest()
        return Deserializer.deserialize(self.client.ActionSpaceInfo(req).result)

    def action_space_info(self):
        return self.action_space

    def reset(self):
        res = self.client.Reset(api_v1.ResetRequest())
        return Deserializer.deserialize(res.observation), Deserializer.deserialize(res.info)

    def state(self):
        res = self.client.State(api_v1.StateRequest())
        s = Deserializer.deserialize(res.s)
        a = Deserializer.deserialize(res.a)
        # `r` is the reward itself, a plain optional number: absent while no
        # step has followed the latest reset.
        r = res.r if res.HasField('r') else None
        s_next = Deserializer.deserialize(res.s_next)
        a_next = Deserializer.deserialize(res.a_next)
        return s, a, r, s_next, a_next

    def action_space_sample(self):
        res = self.client.ActionSpaceSample(api_v1.ActionSpaceSampleRequest())
        return [Deserializer.deserialize(element) for element in res.action]

    def step(self, action):
        req = api_v1.StepRequest(action=Serializer.serialize(action))
        # One new stream per call, carrying exactly this one request.
        res = next(iter(self.client.Step(iter([req]))), None)
        if res is None:
            return None  # the stream ended without a response
        observation = Deserializer.deserialize(res.observation)
        info = Deserializer.deserialize(res.info)
        # The reward is computed here; the server's `reward` field is not read.
        reward = self.reward_func(observation)
        return observation, reward, res.terminated, res.truncated, info

    def close(self):
        self.client.Close(api_v1.CloseRequest())

    def set_scenario(self, scenario):
        req = api_v1.SetScenarioRequest(scenario=Serializer.serialize(scenario))
        self.client.SetScenario(req)

    def get_scenario(self):
        return self.client.GetScenario(api_v1.GetScenarioRequest())

    def set_render_mode(self, render_mode):
        self.render_mode = render_mode
        req = api_v1.SetRenderModeRequest(mode=render_mode)
        return self.client.SetRenderMode(req)

    def get_render_mode(self):
        res = self.client.GetRenderMode(api_v1.GetRenderModeRequest())
        return Deserializer.deserialize(res.render_mode)

    def get_render(self):
        res = self.client.GetRender(api_v1.GetRenderRequest())
        return Deserializer.deserialize(res.image)

    operations = {}
    for fn in (init, _observation_space_info, observation_space_info, _action_space_info,
               action_space_info, reset, state, action_space_sample, step, close, set_scenario,
               get_scenario, set_render_mode, get_render_mode, get_render):
        fn.__qualname__ = 'Simlink.' + fn.__name__
        operations[fn.__name__] = handle_grpc_errors(fn)
    return handle_grpc_errors, operations
)py";

}  // namespace

// Builds the module in dependency order: attribute names, then the globals that the operations
// look up, then the operations, and last the class that collects them. The globals have to keep
// exactly these names, because the Python source refers to them as plain text and a mismatch would
// appear only when an operation runs, as a logged NameError.
KV_MODULE(KV_MODULE_NAME, m) {
  // These names are filled before the class exists, because `simlink_init` uses them without
  // checking that they were set.
  s_get = kv::intern("get");
  s_runId = kv::intern("runId");
  s_simId = kv::intern("simId");
  s_envId = kv::intern("envId");
  s_address = kv::intern("address");
  s_reward_func = kv::intern("reward_func");
  s_render_mode = kv::intern("render_mode");
  s_stop = kv::intern("stop");
  s_env_config_korvantis = kv::intern("env_config_korvantis");

  // Imports, in this order.
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  // Used in two places: `init` takes `insecure_channel` from it, and the error wrapper tests
  // against `RpcError` while handling a failure. A replacement put here needs both.
  m.attr("grpc") = kv::import("grpc");
  // Supplies the request messages, while the module imported next supplies the `KorvantisStub`
  // that sends them. Both have to describe the same service.
  m.attr("api_v1") = kv::import("korvantis.proto.korvantis.v1.main_pb2");
  m.attr("api_service_v1") = kv::import("korvantis.proto.korvantis.v1.main_pb2_grpc");
  // Wraps only the decoded environment spec in `init`; the spaces and observations are kept or
  // returned just as the deserializer gives them.
  m.attr("Keybag") = kv::import_attr("korvantis.utils.keybag", "Keybag");
  // Called inside the wrapped operations, so a reply that cannot be decoded is logged and turned
  // into None just like a failed call.
  m.attr("Deserializer") = kv::import_attr("korvantis.utils.deserializer", "Deserializer");
  // Needed only for values of free form, the action in `step` and the scenario in `set_scenario`.
  // The ids and the render mode go into their message fields directly.
  m.attr("Serializer") = kv::import_attr("korvantis.utils.serializer", "Serializer");

  // The wrapper and the progress messages share this one logger, named after the module. It has to
  // be in place before any operation runs, since the wrapper's failure path depends on it.
  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

  // `_make` returns a pair, the wrapper factory first and the dict of operations second, and the
  // two index reads below rely on that order. `nb::borrow` only takes a reference and converts
  // nothing, so the source must really return a tuple holding a dict.
  nb::tuple made = nb::borrow<nb::tuple>(kv::python_code(m, kOperationsSource, {}));
  // Published for use by name only. The operations were already wrapped inside `_make`, so
  // replacing this attribute later does not change how they report errors.
  m.attr("handle_grpc_errors") = made[0];
  // Maps each operation's own name to its wrapped form. The key comes from the inner function
  // because every wrapper has the `__name__` "wrapper", which would fold all 15 entries into one.
  // The two underscore fetchers are wrapped separately as well: when `init` calls them through
  // `self`, a failed fetch yields None and `init` carries on with its next step.
  nb::dict operations = nb::borrow<nb::dict>(made[1]);

  // Collects the class attributes: the metadata, the constructor and the operations all have to be
  // in here before the class is made from it.
  nb::dict ns;
  nb::dict metadata;
  nb::list modes;
  modes.append(nb::str("human"));
  // A class attribute, so all instances share this one dict and its list, and a change made
  // through one is seen by the others. `set_render_mode` does not compare its argument with the
  // list.
  metadata["render.modes"] = modes;
  ns["metadata"] = metadata;
  // The parameter names appear twice, once for the native function and once for the Python method
  // around it, and both lists must follow the parameter order of `simlink_init`. `.none()` lets
  // None through for each of the five arguments.
  ns["__init__"] = kv::python_method(
      m, "Simlink", "__init__",
      kv::instance_fn("__init__", &simlink_init, nb::arg("runId").none(), nb::arg("simId").none(),
                      nb::arg("envId").none(), nb::arg("address").none(),
                      nb::arg("env_config_korvantis").none()),
      {{"runId"}, {"simId"}, {"envId"}, {"address"}, {"env_config_korvantis"}});
  // As plain functions in the class, the wrappers receive the instance as their first positional
  // argument: `sim.step(2)` runs `wrapper(sim, 2)`, which calls `step(sim, 2)`. Leaving the action
  // out therefore fails inside the `try`, and the TypeError is logged rather than raised. No
  // operation is called `metadata` or `__init__`, so nothing set above is overwritten.
  for (auto item : operations) ns[item.first] = item.second;

  kv::make_plain_class(m, "Simlink", ns);
  // Comes after the class is made, since it refers to the class by module and name. The wrappers
  // carry no docstrings of their own, so the texts are given here; each key must match an
  // operation's name in the dict above, and a renamed operation needs its key changed too.
  kv::document(
      m, "Simlink",
      "The training side's client of a served simulator: `init` connects and has the host make\n"
      "the environment, then `reset` and `step` run episodes; `state`, the spaces, action\n"
      "sampling, scenarios and rendering besides. Made from `runId`, `simId`, `envId` (an id\n"
      "of the host's gymnasium), `address` (\"host:port\") and `env_config_korvantis`, whose\n"
      "\"reward_func\" computes each step's reward from the observation, on the client.\n"
      "Every operation but the constructor takes positional arguments only (a keyword raises\n"
      "TypeError) and reports a failure only in the log (tag \"grpc\": a gRPC error as its\n"
      "status code and details, any other as its text), returning None instead of raising.",
      {{"init",
        "Connect to `address`, have the host make the environment `envId`, then fetch the action\n"
        "space and the observation space; returns None. Sets `channel`, `client`, `spec` (a\n"
        "`Keybag` of the environment spec), `action_space` and `observation_space` (None when\n"
        "its fetch failed, which is logged). On failure it logs the error (tag \"grpc\") and\n"
        "returns None, leaving unset what it had not reached: reading those attributes raises\n"
        "AttributeError."},
       {"observation_space_info",
        "Return the observation space that `init` fetched (no call). On failure (before `init`)\n"
        "it logs the error (tag \"grpc\") and returns None."},
       {"action_space_info",
        "Return the action space that `init` fetched (no call). On failure (before `init`) it\n"
        "logs the error (tag \"grpc\") and returns None."},
       {"reset",
        "Start an episode on the host and return (observation, info), decoded. No seed is sent.\n"
        "On failure it logs the error (tag \"grpc\") and returns None."},
       {"state",
        "Return the host's record of its latest transition, (s, a, r, s_next, a_next): `r` is the\n"
        "simulator's own reward of the latest step (None when no step has followed the latest\n"
        "reset), `s_next` and `a_next` that step's observation and action, `s` and `a` those of\n"
        "the step before it. On failure it logs the error (tag \"grpc\") and returns None."},
       {"action_space_sample",
        "Return a list of the action samples that the host draws (one against `Relaygate`),\n"
        "decoded. On failure it logs the error (tag \"grpc\") and returns None."},
       {"step",
        "Send `action` (encoded) on a new Step stream and return (observation, reward,\n"
        "terminated, truncated, info) from its first response. The reward is\n"
        "`reward_func(observation)`, computed here: the simulator's reward is not read (`state`\n"
        "gives it). Returns None when the stream brings no response. On failure it logs the\n"
        "error (tag \"grpc\") and returns None: without a `reward_func` that is every step,\n"
        "after the host has stepped (\"'NoneType' object is not callable\"), and so is a step\n"
        "whose observation or info the host cannot write (a numpy float32, say) or this client\n"
        "cannot read (nested too deep)."},
       {"close",
        "Ask the simulator to close its environment and return None; the channel stays open and\n"
        "later calls still reach the host. On failure it logs the error (tag \"grpc\") and\n"
        "returns None."},
       {"set_scenario",
        "Send the `Scenario` object `scenario` (encoded) to the simulator and return None. On\n"
        "failure (a value that is no `Scenario` among them) it logs the error (tag \"grpc\") and\n"
        "returns None."},
       {"get_scenario",
        "Return the simulator's scenario as the `GetScenarioResponse` message, undecoded:\n"
        "`Scenario.from_proto` reads it back. On failure it logs the error (tag \"grpc\") and\n"
        "returns None."},
       {"set_render_mode",
        "Store `render_mode` as the attribute `render_mode`, send it to the simulator and return\n"
        "the `SetRenderModeResponse`. On failure it logs the error (tag \"grpc\") and returns\n"
        "None; the attribute is set all the same."},
       {"get_render_mode",
        "Return the simulator's render mode, decoded. On failure it logs the error (tag\n"
        "\"grpc\") and returns None."},
       {"get_render",
        "Return the simulator's rendered frame, decoded (None when it renders nothing). On\n"
        "failure it logs the error (tag \"grpc\") and returns None."}});
}
