// korvantis.agent.skill.rotapicker: the fixed-order selector skill.
//
// A Rotapicker is a Skill (taken from the package korvantis.agent.skill) that
// stands in the agent's graph for a parent skill choosing among child skills.
// Beyond Skill it only adds data: the children, two selection counters and a
// SelectorSkillConfig stating its order, repeat and trainable kinds.
#include "kv.h"

#include <string>

namespace {

kv::Globals g_globals;  // the module's globals, read at call time
kv::Ref g_super;
kv::Ref g_cls;      // Rotapicker, for super()
kv::Ref s_SelectorOrderType, s_SelectorRepeatType, s_SelectorSkillConfig, s_SkillTrainableType,
    s_FIXED, s_REPEAT, s_ONCE, s_Trainable, s_Function, s_init, s_trainable, s_children_skills,
    s_current_skill_selection_index, s_current_selection, s_config;
kv::Ref c_zero;

// `from <module> import <name>`, failing with the interpreter's ImportError.
nb::object from_import(const char *module, const char *name) {
  nb::object mod = kv::import(module);
  PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  PyObject *file = PyObject_GetAttrString(mod.ptr(), "__file__");
  if (!file) PyErr_Clear();
  nb::object f = nb::steal(file);
  if (f && PyUnicode_Check(f.ptr())) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%U)", name, module,
                 f.ptr());
  } else {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", name,
                 module);
  }
  throw nb::python_error();
}

// Steps 2 to 7 of a selector's construction, after the Skill constructor.
void set_selector_data(nb::handle self, nb::handle skill, nb::handle children_skills,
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

void init(nb::handle self, nb::handle skill, nb::handle children_skills, nb::handle repeat,
          nb::handle trainable) {
  nb::object parent = kv::call(g_super.h(), {g_cls.h(), self});
  kv::call(kv::getattr(parent, s_init), {skill, trainable});
  set_selector_data(self, skill, children_skills, repeat);
}

struct Param {
  const char *name;
  nb::handle default_value = nb::handle();  // null: no default
};

// Wrap `fn` as a method of class `cls` that introspects like a Python
// function: qualified name, module, no docstring, the given annotations,
// signature and defaults.
nb::object finish(nb::module_ &m, const char *cls, const char *name, nb::object fn,
                  std::initializer_list<Param> params, nb::dict annotations) {
  nb::object meth = kv::method(fn);
  meth.attr("__qualname__") = nb::str((std::string(cls) + "." + name).c_str());
  meth.attr("__module__") = m.attr("__name__");
  meth.attr("__doc__") = nb::none();
  meth.attr("__annotations__") = annotations;

  nb::object inspect = kv::import("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  nb::object empty = parameter.attr("empty");
  nb::list list, defaults;
  list.append(parameter("self", kind));
  for (const Param &p : params) {
    nb::str pname(p.name);
    nb::object ann = annotations.contains(pname) ? nb::object(annotations[pname]) : empty;
    if (p.default_value) {
      list.append(parameter(pname, kind, nb::arg("default") = p.default_value,
                            nb::arg("annotation") = ann));
      defaults.append(p.default_value);
    } else {
      list.append(parameter(pname, kind, nb::arg("annotation") = ann));
    }
  }
  meth.attr("__signature__") = inspect.attr("Signature")(list);
  meth.attr("__defaults__") = nb::len(defaults) ? nb::object(nb::tuple(defaults)) : nb::none();
  return meth;
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  g_globals.bind(m);
  g_super = kv::Ref(kv::import_attr("builtins", "super"));
  s_SelectorOrderType = kv::intern("SelectorOrderType");
  s_SelectorRepeatType = kv::intern("SelectorRepeatType");
  s_SelectorSkillConfig = kv::intern("SelectorSkillConfig");
  s_SkillTrainableType = kv::intern("SkillTrainableType");
  s_FIXED = kv::intern("FIXED");
  s_REPEAT = kv::intern("REPEAT");
  s_ONCE = kv::intern("ONCE");
  s_Trainable = kv::intern("Trainable");
  s_Function = kv::intern("Function");
  s_init = kv::intern("__init__");
  s_trainable = kv::intern("trainable");
  s_children_skills = kv::intern("children_skills");
  s_current_skill_selection_index = kv::intern("current_skill_selection_index");
  s_current_selection = kv::intern("current_selection");
  s_config = kv::intern("config");
  c_zero = nb::int_(0);

  const char *vocabulary = "korvantis.agent.skill.abilitykind";
  m.attr("ABC") = from_import("abc", "ABC");
  m.attr("SelectorOrderType") = from_import(vocabulary, "SelectorOrderType");
  m.attr("SelectorRepeatType") = from_import(vocabulary, "SelectorRepeatType");
  m.attr("SelectorSkillConfig") = from_import(vocabulary, "SelectorSkillConfig");
  m.attr("SkillTrainableType") = from_import(vocabulary, "SkillTrainableType");
  m.attr("Skill") = from_import("korvantis.agent.skill", "Skill");

  nb::dict annotations;
  annotations["skill"] = m.attr("Skill");
  annotations["repeat"] = nb::handle((PyObject *)&PyBool_Type);
  annotations["trainable"] = nb::handle((PyObject *)&PyBool_Type);
  nb::object yes = nb::bool_(true);
  nb::object init_fn = finish(
      m, "Rotapicker", "__init__",
      kv::instance_fn("__init__", &init, nb::arg("skill").none(),
                      nb::arg("children_skills").none(), nb::arg("repeat").none() = true,
                      nb::arg("trainable").none() = true),
      {{"skill"}, {"children_skills"}, {"repeat", yes}, {"trainable", yes}}, annotations);

  nb::object ABC = m.attr("ABC");
  nb::dict ns;
  ns["__init__"] = init_fn;
  g_cls = kv::Ref(kv::make_class(m, "Rotapicker", nb::handle((PyObject *)Py_TYPE(ABC.ptr())),
                                 nb::make_tuple(m.attr("Skill"), ABC), ns));
}
