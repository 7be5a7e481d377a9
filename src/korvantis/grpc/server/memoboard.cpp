// korvantis.grpc.server.memoboard: the record of the last transition that the
// servicer keeps for its simulator and hands out through the State RPC.
//
// `State` is a plain class whose five values live in the instance __dict__, so
// that Python code sees exactly the attributes it would see on a class written
// in Python. `update` shifts the newest transition in.
#include "kv.h"

namespace {

kv::Ref s_state, s_action, s_reward, s_action_next, s_state_next;

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  s_state = kv::intern("state");
  s_action = kv::intern("action");
  s_reward = kv::intern("reward");
  s_action_next = kv::intern("action_next");
  s_state_next = kv::intern("state_next");

  nb::dict ns;
  ns["__init__"] = kv::python_method(m, "State", "__init__", kv::instance_fn(
      "__init__",
      [](nb::handle self, nb::handle state, nb::handle action, nb::handle reward,
         nb::handle action_next, nb::handle state_next) {
        kv::setattr(self, s_state, state);
        kv::setattr(self, s_action, action);
        kv::setattr(self, s_reward, reward);
        kv::setattr(self, s_action_next, action_next);
        kv::setattr(self, s_state_next, state_next);
      },
      nb::arg("state").none() = nb::none(), nb::arg("action").none() = nb::none(),
      nb::arg("reward").none() = nb::none(), nb::arg("action_next").none() = nb::none(),
      nb::arg("state_next").none() = nb::none()),
      {{"state", Py_None}, {"action", Py_None}, {"reward", Py_None}, {"action_next", Py_None},
       {"state_next", Py_None}});

  // The previous next-values are read before they are overwritten; the old
  // state, action and reward are dropped.
  ns["update"] = kv::python_method(m, "State", "update", kv::instance_fn(
      "update",
      [](nb::handle self, nb::handle state, nb::handle action, nb::handle reward) {
        nb::object prev_state = kv::getattr(self, s_state_next);
        kv::setattr(self, s_state, prev_state);
        nb::object prev_action = kv::getattr(self, s_action_next);
        kv::setattr(self, s_action, prev_action);
        kv::setattr(self, s_reward, reward);
        kv::setattr(self, s_action_next, action);
        kv::setattr(self, s_state_next, state);
      },
      nb::arg("state").none(), nb::arg("action").none(), nb::arg("reward").none()),
      {{"state"}, {"action"}, {"reward"}});

  kv::make_plain_class(m, "State", ns);
  kv::document(
      m, "State",
      "The record of the last transition that `Relaygate` keeps for the `State` RPC: five\n"
      "values, `state`, `action`, `reward`, `action_next` and `state_next` (all None by\n"
      "default), stored as given, never copied or checked. The servicer makes a new record at\n"
      "every `Reset` (holding the first observation as `state`) and updates it at every step.",
      {{"update",
        "Shift in the newest transition and return None: `state` and `action` take the previous\n"
        "`state_next` and `action_next`, then `reward`, `action_next` and `state_next` take the\n"
        "arguments `reward`, `action` and `state`. The previous `state`, `action` and `reward`\n"
        "are dropped."}});
}
