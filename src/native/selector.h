// What the two selector skills share (korvantis.agent.skill.rotapicker and
// korvantis.agent.skill.freepicker): the imports of their module bodies, the
// selector data that their constructors set after Skill's constructor, and
// the making of their class, a Skill and an ABC.
//
// Each extension module links its own copy of this state.
#pragma once

#include "kv.h"

namespace kv::selector {

inline Globals g_globals;  // the module's globals, read at call time
inline Ref g_super;
inline Ref g_cls;  // the selector class, for super()
inline Ref s_SelectorOrderType, s_SelectorRepeatType, s_SelectorSkillConfig, s_SkillTrainableType,
    s_FIXED, s_REPEAT, s_ONCE, s_Trainable, s_Function, s_init, s_trainable, s_children_skills,
    s_current_skill_selection_index, s_current_selection, s_config;
inline Ref c_zero;

// At module init: the names used at call time, then the imports, in the
// order of the module body.
inline void bind(nb::module_ &m) {
  g_globals.bind(m);
  g_super = Ref(import_attr("builtins", "super"));
  s_SelectorOrderType = intern("SelectorOrderType");
  s_SelectorRepeatType = intern("SelectorRepeatType");
  s_SelectorSkillConfig = intern("SelectorSkillConfig");
  s_SkillTrainableType = intern("SkillTrainableType");
  s_FIXED = intern("FIXED");
  s_REPEAT = intern("REPEAT");
  s_ONCE = intern("ONCE");
  s_Trainable = intern("Trainable");
  s_Function = intern("Function");
  s_init = intern("__init__");
  s_trainable = intern("trainable");
  s_children_skills = intern("children_skills");
  s_current_skill_selection_index = intern("current_skill_selection_index");
  s_current_selection = intern("current_selection");
  s_config = intern("config");
  c_zero = nb::int_(0);

  const char *vocabulary = "korvantis.agent.skill.abilitykind";
  m.attr("ABC") = import_attr("abc", "ABC");
  m.attr("SelectorOrderType") = import_attr(vocabulary, "SelectorOrderType");
  m.attr("SelectorRepeatType") = import_attr(vocabulary, "SelectorRepeatType");
  m.attr("SelectorSkillConfig") = import_attr(vocabulary, "SelectorSkillConfig");
  m.attr("SkillTrainableType") = import_attr(vocabulary, "SkillTrainableType");
  m.attr("Skill") = import_attr("korvantis.agent.skill", "Skill");
}

// super().__init__, for the instance `self` of the selector class.
inline nb::object super_init(nb::handle self) {
  nb::object parent = kv::call(g_super.h(), {g_cls.h(), self});
  return kv::getattr(parent, s_init);
}

// Steps 2 to 7 of a selector's construction, after the Skill constructor.
inline void set_data(nb::handle self, nb::handle skill, nb::handle children_skills,
                     nb::handle repeat) {
  kv::setattr(self, s_children_skills, children_skills);
  kv::setattr(self, s_current_skill_selection_index, c_zero);
  kv::setattr(self, s_current_selection, c_zero);
  nb::object repeat_kind =
      kv::getattr(g_globals(s_SelectorRepeatType), kv::truth(repeat) ? s_REPEAT : s_ONCE);
  bool trainable = kv::truth(kv::getattr(skill, s_trainable));
  nb::object trainable_kind =
      kv::getattr(g_globals(s_SkillTrainableType), trainable ? s_Trainable : s_Function);
  nb::object order_kind = kv::getattr(g_globals(s_SelectorOrderType), s_FIXED);
  nb::object config =
      kv::call(g_globals(s_SelectorSkillConfig), {order_kind, repeat_kind, trainable_kind});
  kv::setattr(self, s_config, config);
}

// The class `name` of module `m` with namespace `ns`: bases Skill and ABC,
// made by ABC's metaclass.
inline void make_selector_class(nb::module_ &m, const char *name, nb::dict ns) {
  nb::object ABC = m.attr("ABC");
  g_cls = Ref(kv::make_class(m, name, nb::handle((PyObject *)Py_TYPE(ABC.ptr())),
                             nb::make_tuple(m.attr("Skill"), ABC), ns));
}

}  // namespace kv::selector
