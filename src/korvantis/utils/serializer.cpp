// korvantis.utils.serializer: the entry point that turns a Python value into a
// message of the version-1 API.
//
// `Serializer.serialize_helper` routes by the text of the value's type first
// (gymnasium spaces and scenario objects to `Formpacker`, environment specs to
// `Recipepacker`), then by message class, and hands everything else to
// `Valuepacker`. A gymnasium `GraphInstance` is a value, not a space, though
// its class lives among the spaces: it goes to `Valuepacker` too. The writers and the class's own operations are reached
// through the module globals, looked up at call time.
#include "classops.h"
#include "kv.h"
#include "typetext.h"

namespace {

kv::Globals global;  // this module's globals, read at call time

kv::Ref s_Formpacker, s_Recipepacker, s_Valuepacker;
kv::ModuleGlobal proto;  // the global `proto`, read at call time
kv::Ref needles[3];  // "gymnasium.spaces", "Scenario", "gymnasium.envs.registration.EnvSpec"
kv::TypeTextCache type_texts;
kv::Ref n_NumpyArray, n_Stringified;
kv::Ref GraphInstance;
kv::Ref a_serialize, a_serialize_ndarray, a_serialize_stringify, a_CopyFrom;
// Valuepacker.serialize as imported with its C++ body, and the value
// writer's in-place form of it.
kv::SharedOp value_serialize_op;
kv::SharedFn value_serialize_into;

// Serializer's own operations, reached through the class at call time.
enum { OP_SERIALIZE, OP_HELPER, OP_NDARRAY, OP_STRINGIFY, OP_COUNT };
kv::ClassOps<OP_COUNT> ops;

nb::object serialize_helper(nb::handle data);

// <global>.<op>(arg)
nb::object call_global(const kv::Ref &global_name, const kv::Ref &op, nb::handle arg) {
  return kv::call(kv::getattr(global(global_name), op), {arg});
}

// A new message of the same class holding a copy of `msg`.
nb::object copy_message(nb::handle msg) {
  nb::object copy = kv::call(nb::handle((PyObject *)Py_TYPE(msg.ptr())), {});
  kv::call(kv::getattr(copy, a_CopyFrom), {msg});
  return copy;
}

// Valuepacker.serialize, looked up now.
kv::GlobalSlot valuepacker_slot;
kv::ClassAttrSlot value_serialize_slot;
nb::object value_serialize() {
  return value_serialize_slot.get(valuepacker_slot.get(global.dict(), s_Valuepacker), a_serialize);
}

nb::object serialize(nb::handle data) { return ops.call(OP_HELPER, data); }

nb::object serialize_helper(nb::handle data) {
  unsigned text = type_texts.flags(data, needles);
  if ((text & 3u) && !((text & 1u) && kv::isinstance(data, GraphInstance)))
    return call_global(s_Formpacker, a_serialize, data);
  if (text & 4u) return call_global(s_Recipepacker, a_serialize, data);
  // A message that already is the wire form of an array or a JSON text is
  // passed on as a copy of itself.
  if (kv::isinstance_of_class(data, proto.attr(n_NumpyArray))) return copy_message(data);
  if (kv::isinstance_of_class(data, proto.attr(n_Stringified))) return copy_message(data);
  return value_serialize_op.call(value_serialize(), data);
}

// What `Serializer.serialize(data)` gives, written into `target` (an empty
// DataType that is a member of a message being built, such as a response's
// observation) when the value takes the value writer's row and every
// operation on the way is the original: the message is then built in its
// place instead of copied there, and the value writer's answer is passed on
// (the message levels of what it wrote, or kv::kLevelsUnknown).
// 0, with nothing done, otherwise: the caller then calls
// `Serializer.serialize` itself. The caller has checked that
// `Serializer.serialize` is the original.
int serialize_into(nb::handle target, nb::handle data) {
  if (!ops.is_original(OP_HELPER)) return 0;
  if (type_texts.flags(data, needles)) return 0;
  if (kv::isinstance_of_class(data, proto.attr(n_NumpyArray)) ||
      kv::isinstance_of_class(data, proto.attr(n_Stringified)))
    return 0;
  if (value_serialize().ptr() != value_serialize_op.orig.ptr()) return 0;
  int r = value_serialize_into(target.ptr(), data.ptr());
  if (r < 0) throw nb::python_error();
  return r;
}

nb::object serialize_ndarray(nb::handle arr) {
  return call_global(s_Valuepacker, a_serialize_ndarray, arr);
}

nb::object serialize_stringify(nb::handle data) {
  return call_global(s_Valuepacker, a_serialize_stringify, data);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  ops.bind(m, "Serializer");

  m.attr("json") = kv::import("json");
  m.attr("np") = kv::import("numpy");
  proto = kv::ModuleGlobal::bind(m, "proto", kv::import("korvantis.proto.korvantis.v1.main_pb2"));
  m.attr("Valuepacker") = kv::import_sibling(m, "valuepacker", "Valuepacker");
  value_serialize_op.bind(m.attr("Valuepacker").attr("serialize"),
                          "korvantis.utils.valuepacker.serialize");
  value_serialize_into = kv::shared_fn("korvantis.utils.valuepacker.serialize_into");
  m.attr("Recipepacker") = kv::import_sibling(m, "recipepacker", "Recipepacker");
  m.attr("Formpacker") = kv::import_sibling(m, "formpacker", "Formpacker");
  GraphInstance = kv::import_attr("gymnasium.spaces", "GraphInstance");

  s_Formpacker = kv::intern("Formpacker");
  s_Recipepacker = kv::intern("Recipepacker");
  s_Valuepacker = kv::intern("Valuepacker");
  needles[0] = kv::intern("gymnasium.spaces");
  needles[1] = kv::intern("Scenario");
  needles[2] = kv::intern("gymnasium.envs.registration.EnvSpec");
  kv::TypeTextCache::init();
  n_NumpyArray = kv::intern("NumpyArray");
  n_Stringified = kv::intern("Stringified");
  a_serialize = kv::intern("serialize");
  a_serialize_ndarray = kv::intern("serialize_ndarray");
  a_serialize_stringify = kv::intern("serialize_stringify");
  a_CopyFrom = kv::intern("CopyFrom");

  nb::dict ns;
  ns["serialize"] = ops.make(m, OP_SERIALIZE, "serialize", "data", serialize);
  ns["serialize_helper"] = ops.make(m, OP_HELPER, "serialize_helper", "data", serialize_helper);
  ns["serialize_ndarray"] = ops.make(m, OP_NDARRAY, "serialize_ndarray", "arr", serialize_ndarray);
  ns["serialize_stringify"] =
      ops.make(m, OP_STRINGIFY, "serialize_stringify", "data", serialize_stringify);
  kv::make_plain_class(m, "Serializer", ns);
  kv::document(
      m, "Serializer",
      "Turns Python values into version-1 API messages: the entry point of every value the\n"
      "server and the client put on the wire. Stateless; every operation is static.",
      {{"serialize",
        "Return the message for `data`: what `Serializer.serialize_helper` returns for it."},
       {"serialize_helper",
        "Return the message for `data`, routed by the text of its type: a value whose type text\n"
        "holds \"gymnasium.spaces\" (a gymnasium space; a `GraphInstance` excepted) or\n"
        "\"Scenario\" goes to `Formpacker.serialize`, which returns None for a class of\n"
        "gymnasium's spaces package that it does not know (`Space` itself; `OneOf` of 1.x); an\n"
        "environment spec goes to `Recipepacker.serialize`; a `NumpyArray` or `Stringified`\n"
        "message comes back as a copy; any other value goes to `Valuepacker.serialize` (a\n"
        "`DataType`), a space class defined outside gymnasium's spaces package too (a subclass\n"
        "of `Box` included). Raises ValueError \"[Serializer] Unsupported Type: <class ...>\"\n"
        "for a value of a kind the value writer does not take, such a space class included,\n"
        "and ValueError \"Unsupported action space type: <class 'NoneType'>\" for a space of no\n"
        "kind the space writer knows inside a `Dict`, `Tuple` or `Sequence`."},
       {"serialize_ndarray",
        "Return `arr`, a numpy array, as a `NumpyArray` message (its bytes, element type and\n"
        "shape), as `Valuepacker.serialize_ndarray` does."},
       {"serialize_stringify",
        "Return `data`, a value the json module can encode, as a `Stringified` message, as\n"
        "`Valuepacker.serialize_stringify` does."}});
  // For the servicer, which builds its responses in place.
  kv::share_fn("korvantis.utils.serializer.serialize_into", &kv::shared_fn_body<serialize_into>);
}
