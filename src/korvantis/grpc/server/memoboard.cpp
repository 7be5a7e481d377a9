// korvantis.grpc.server.memoboard: the record of the last transition that the
// servicer keeps for its simulator and hands out through the State RPC.
//
// `State` is a plain class whose five values live in the instance __dict__, so
// that Python code sees exactly the attributes it would see on a class written
// in Python. `update` shifts the newest transition in.
#include "kv.h"

namespace {

kv::Ref s_state, s_action, s_reward, s_action_next, s_state_next;

kv::Ref g_module_name;  // this module's __name__

// The operation `State.<name>` made from `fn` as Python makes one from a plain
// function of the class body (no docstring, no annotations), carrying the
// inspect.Signature `signature` (kv::signature).
nb::object with_signature(nb::object fn, nb::object signature) {
  nb::object meth = kv::method(fn);
  meth.attr("__signature__") = signature;
  meth.attr("__doc__") = nb::none();
  meth.attr("__module__") = g_module_name.h();
  meth.attr("__qualname__") = kv::concat({nb::str("State."), fn.attr("__name__")});
  meth.attr("__annotations__") = nb::dict();
  return meth;
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  g_module_name = m.attr("__name__");
  s_state = kv::intern("state");
  s_action = kv::intern("action");
  s_reward = kv::intern("reward");
  s_action_next = kv::intern("action_next");
  s_state_next = kv::intern("state_next");

  nb::dict ns;
  ns["__init__"] = with_signature(kv::instance_fn(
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
      kv::signature({"self"}, {"state", "action", "reward", "action_next", "state_next"}));

  // The previous next-values are read before they are overwritten; the old
  // state, action and reward are dropped.
  ns["update"] = with_signature(kv::instance_fn(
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
      kv::signature({"self", "state", "action", "reward"}));

  kv::make_plain_class(m, "State", ns);
}
