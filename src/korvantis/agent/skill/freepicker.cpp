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
}
