// korvantis.agent.skill.rotapicker: the fixed-order selector skill.
//
// A Rotapicker is a Skill (taken from the package korvantis.agent.skill) that
// stands in the agent's graph for a parent skill choosing among child skills.
// Beyond Skill it only adds data: the children, two selection counters and a
// SelectorSkillConfig stating its order, repeat and trainable kinds.
#include "selector.h"

namespace {

namespace sel = kv::selector;

void init(nb::handle self, nb::handle skill, nb::handle children_skills, nb::handle repeat,
          nb::handle trainable) {
  kv::call(sel::super_init(self), {skill, trainable});
  sel::set_data(self, skill, children_skills, repeat);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  sel::bind(m);

  nb::dict annotations;
  annotations["skill"] = m.attr("Skill");
  annotations["repeat"] = nb::handle((PyObject *)&PyBool_Type);
  annotations["trainable"] = nb::handle((PyObject *)&PyBool_Type);
  nb::object yes = nb::bool_(true);
  nb::object init_fn = kv::python_method(
      m, "Rotapicker", "__init__",
      kv::instance_fn("__init__", &init, nb::arg("skill").none(),
                      nb::arg("children_skills").none(), nb::arg("repeat").none() = true,
                      nb::arg("trainable").none() = true),
      {{"skill"}, {"children_skills"}, {"repeat", yes}, {"trainable", yes}}, annotations);

  nb::dict ns;
  ns["__init__"] = init_fn;
  sel::make_selector_class(m, "Rotapicker", ns);
  kv::document(
      m, "Rotapicker",
      "The fixed-order selector skill: a `Skill` that stands in an agent's graph for a parent\n"
      "skill choosing among child skills.\n"
      "\n"
      "Rotapicker(skill, children_skills, repeat=True, trainable=True) runs the `Skill`\n"
      "constructor with `skill` (the parent object itself) as the name and `trainable` as the\n"
      "reward function, so that `is_trainable` gives True; then it sets `children_skills` (the\n"
      "very object given), `current_skill_selection_index` and `current_selection` (0), and\n"
      "`config`, a `SelectorSkillConfig` of `SelectorOrderType.FIXED`,\n"
      "`SelectorRepeatType.REPEAT` or `ONCE` by the truth of `repeat`, and\n"
      "`SkillTrainableType.Trainable` or `Function` by the truth of the parent's `trainable`.\n"
      "Raises AttributeError for a parent without `trainable`; no argument is validated\n"
      "otherwise.");
}
