// korvantis.agent.skill.freepicker: the variable-order selector skill.
//
// A Freepicker is a Skill (taken from the package korvantis.agent.skill) that
// stands in the agent's graph for a parent skill choosing among child skills.
// Beyond Skill it adds data (the children, two selection counters and a
// SelectorSkillConfig) and a policy mapping hook that answers None.
#include "selector.h"

namespace {

namespace sel = kv::selector;

void init(nb::handle self, nb::handle skill, nb::handle children_skills, nb::handle repeat) {
  kv::call(sel::super_init(self), {skill, children_skills, repeat});
  sel::set_data(self, skill, children_skills, repeat);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  sel::bind(m);

  nb::dict annotations;
  annotations["skill"] = m.attr("Skill");
  nb::object no = nb::bool_(false);
  nb::object init_fn = kv::python_method(
      m, "Freepicker", "__init__",
      kv::instance_fn("__init__", &init, nb::arg("skill").none(),
                      nb::arg("children_skills").none(), nb::arg("repeat").none() = false),
      {{"skill"}, {"children_skills"}, {"repeat", no}}, annotations);

  nb::dict ns;
  ns["__init__"] = init_fn;
  ns["policy_mapping_fn"] = kv::python_method(
      m, "Freepicker", "policy_mapping_fn",
      kv::instance_fn("policy_mapping_fn", [](nb::handle, nb::handle, nb::handle) {},
                      nb::arg("episode").none(), nb::arg("worker").none()),
      {{"episode"}, {"worker"}});
  sel::make_selector_class(m, "Freepicker", ns);
  kv::document(
      m, "Freepicker",
      "The variable-order selector skill: a `Skill` that stands in an agent's graph for a parent\n"
      "skill choosing among child skills.\n"
      "\n"
      "Freepicker(skill, children_skills, repeat=False) runs the `Skill` constructor with\n"
      "`skill` (the parent object itself), `children_skills` and `repeat`, so that `get_name`\n"
      "gives the parent, `get_reward_func` the children and `is_trainable` the `repeat` flag;\n"
      "then it sets `children_skills` (the very object given), `current_skill_selection_index`\n"
      "and `current_selection` (0), and `config`, a `SelectorSkillConfig` of\n"
      "`SelectorOrderType.FIXED`, `SelectorRepeatType.REPEAT` or `ONCE` by the truth of\n"
      "`repeat`, and `SkillTrainableType.Trainable` or `Function` by the truth of the parent's\n"
      "`trainable`. Raises AttributeError for a parent without `trainable`; no argument is\n"
      "validated otherwise.",
      {{"policy_mapping_fn",
        "Return None, whatever `episode` and `worker` are: the hook maps nothing."}});
}
