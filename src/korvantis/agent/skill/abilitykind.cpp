// korvantis.agent.skill.abilitykind: the vocabulary that skills, selector
// skills, the agent and the training runtime share.
//
// Four enumerations (direct subclasses of enum.Enum, made through the enum
// metaclass's own namespace protocol, exactly as a class statement makes
// them) and the plain record `SelectorSkillConfig` that a selector skill
// carries as its `config`.
#include "kv.h"

namespace {

kv::Globals g_globals;  // the module's globals, read at call time
kv::Ref s_Abilitykind, s_SELECTOR, s_skill_type, s_repeat_type, s_order_type, s_trainable;

void set_item(nb::handle o, const char *key, nb::handle value) {
  nb::str k(key);
  if (PyObject_SetItem(o.ptr(), k.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// class <name>(Enum): <member> = <value> ... , made as the class statement
// would make it: the metaclass prepares the namespace, the namespace receives
// __module__, __qualname__ and the members in order, the metaclass builds it.
void make_enum(nb::module_ &m, const char *name,
               std::initializer_list<std::pair<const char *, const char *>> members) {
  nb::object Enum = m.attr("Enum");
  nb::handle meta((PyObject *)Py_TYPE(Enum.ptr()));
  nb::tuple bases = nb::make_tuple(Enum);
  nb::str cls_name(name);
  nb::object ns = kv::call(meta.attr("__prepare__"), {cls_name, bases});
  set_item(ns, "__module__", m.attr("__name__"));
  set_item(ns, "__qualname__", cls_name);
  for (auto &member : members) set_item(ns, member.first, nb::str(member.second));
  m.attr(name) = kv::call(meta, {cls_name, bases, ns});
}

void config_init(nb::handle self, nb::handle order_type, nb::handle repeat_type,
                 nb::handle trainable_type) {
  kv::setattr(self, s_skill_type, kv::getattr(g_globals(s_Abilitykind), s_SELECTOR));
  kv::setattr(self, s_repeat_type, repeat_type);
  kv::setattr(self, s_order_type, order_type);
  kv::setattr(self, s_trainable, trainable_type);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  g_globals.bind(m);
  s_Abilitykind = kv::intern("Abilitykind");
  s_SELECTOR = kv::intern("SELECTOR");
  s_skill_type = kv::intern("skill_type");
  s_repeat_type = kv::intern("repeat_type");
  s_order_type = kv::intern("order_type");
  s_trainable = kv::intern("trainable");

  m.attr("Enum") = kv::import_attr("enum", "Enum");

  make_enum(m, "Abilitykind", {{"SKILL", "skill"}, {"SELECTOR", "selector"}});
  make_enum(m, "SelectorOrderType", {{"FIXED", "fixed"}, {"VARIABLE", "variable"}});
  make_enum(m, "SelectorRepeatType", {{"REPEAT", "repeat"}, {"ONCE", "once"}});
  make_enum(m, "SkillTrainableType", {{"Trainable", "trainable"}, {"Function", "function"}});

  nb::dict annotations;
  annotations["order_type"] = m.attr("SelectorOrderType");
  annotations["repeat_type"] = m.attr("SelectorRepeatType");
  annotations["trainable_type"] = m.attr("SkillTrainableType");
  nb::object init = kv::python_method(
      m, "SelectorSkillConfig", "__init__",
      kv::instance_fn("__init__", &config_init, nb::arg("order_type").none(),
                      nb::arg("repeat_type").none(), nb::arg("trainable_type").none()),
      {{"order_type"}, {"repeat_type"}, {"trainable_type"}}, annotations);

  nb::dict ns;
  ns["__init__"] = init;
  kv::make_plain_class(m, "SelectorSkillConfig", ns);
  kv::document(m, "Abilitykind",
               "The kind of a skill: `SKILL`, a skill trained by itself, or `SELECTOR`, a skill\n"
               "that chooses among child skills (the kind `Agent.train` asks a runtime's trainer\n"
               "for when a node has descendants). Each value is the member's name in lower case.");
  kv::document(m, "SelectorOrderType",
               "How a selector skill orders its children: `FIXED` or `VARIABLE` (values \"fixed\"\n"
               "and \"variable\").");
  kv::document(m, "SelectorRepeatType",
               "Whether a selector skill repeats its children: `REPEAT` or `ONCE` (values\n"
               "\"repeat\" and \"once\").");
  kv::document(m, "SkillTrainableType",
               "Whether a skill is learned, `Trainable` (value \"trainable\"), or is a fixed\n"
               "function, `Function` (value \"function\").");
  kv::document(
      m, "SelectorSkillConfig",
      "The configuration record that a selector skill carries as its `config`.\n"
      "\n"
      "SelectorSkillConfig(order_type, repeat_type, trainable_type) sets `skill_type` to\n"
      "`Abilitykind.SELECTOR`, then `repeat_type`, `order_type` and `trainable` (from\n"
      "`trainable_type`), each the very object given, not validated. Two records are equal only\n"
      "when they are the same object.");
}
