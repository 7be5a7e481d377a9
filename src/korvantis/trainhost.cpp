// korvantis.trainhost: the abstract base of every training runtime.
//
// A runtime gets a run id, records in its configuration whether the start-up
// debug dump is on, sets the telemetry identity, logs the start-up banner and
// announces itself with "runtime_initialized". The one operation every
// runtime must provide is `create_trainer`; an Agent also calls the runtime's
// `create_actor` and `create_demo`.
//
// Module globals (`logger`, `telemetry`, `os`, `uuid`, `debug_util`) are read
// from the module at call time.
#include "kv.h"

#include <string>

namespace {

// Bound to the module at the start of module init. Methods fetch `logger` and `telemetry` through
// it on each use, so replacing either attribute on the module affects the very next call.
kv::Globals global;  // this module's globals, read at call time
kv::ModuleGlobal g_os, g_uuid, g_debug_util;

// Python strings made once in module init, before the class exists, so the methods use them
// without checking. The s_ names serve as attribute names, method names or dictionary keys.
kv::Ref s_logger, s_telemetry;
kv::Ref s_uuid4, s_getenv, s_getpid, s_get_debug_info, s_log, s_track, s_set_user_id, s_get,
    s_run_id, s_config, s_flags, s_print_debug_info, s_print_header, s_print_debug_info_method,
    s_env, s_compute, s_address, s_image;
// The c_ names hold values passed as data: the environment variable and its two settings, the
// event name, and pieces of log text.
kv::Ref c_env_var, c_zero, c_one, c_event, c_colon, c_run_id_prefix, c_pid_prefix,
    c_rule56, c_rule54, c_printing;
// Python copies of the kArt rows. The size here, the size of kArt and the loop bound in module
// init must stay equal.
kv::Ref c_art[6];

const char *kArt[6] = {
    "  #   #  ###  ####  #   #  ###  #   # #####  ###   #### ",
    "  #  #  #   # #   # #   # #   # ##  #   #     #   #     ",
    "  ###   #   # ####  #   # #   # # # #   #     #    ###  ",
    "  # #   #   # # #    # #  ##### #  ##   #     #       # ",
    "  #  #  #   # #  #   # #  #   # #   #   #     #       # ",
    "  #   #  ###  #   #   #   #   # #   #   #    ###  ####  ",
};

const char *kNotImplemented = "create_trainer not implemented but is required";

// ------------------------------------------------------------------ helpers

using kv::plus;
using kv::text_form;

// Goes through the object's own item assignment, so any mutable mapping works, not just a dict. A
// failure leaves the Python exception set and python_error carries it to the caller.
void set_item(nb::handle o, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// One banner or dump line: logger.log(line, [], False), the logger read now.
void log_line(nb::handle line) {
  // A fresh list for each line, so a logger that keeps or changes its tags cannot affect later
  // lines.
  nb::list no_tags;
  kv::call_method(global(s_logger), s_log, {line, no_tags, Py_False});
}

// ------------------------------------------------------------------ operations

void init(nb::handle self, nb::handle config) {
  // The id is stored as text, not as a UUID object, because it is also the telemetry user id and
  // part of a banner line.
  nb::object run_id = nb::str(kv::call(g_uuid.attr(s_uuid4), {}));
  kv::setattr(self, s_run_id, run_id);
  kv::setattr(self, s_config, config);

  // The caller's own configuration gains `flags` and its debug flag.
  nb::object cfg = kv::getattr(self, s_config);
  // When `flags` is absent, get returns the new dict without inserting it, so the next line must
  // store it or the debug flag would be lost. When present, the same object is simply stored
  // again.
  nb::object flags = kv::call_method(cfg, s_get, {s_flags, nb::dict()});
  set_item(cfg, s_flags, flags);
  // The default "0" makes an unset variable compare as text like an explicit "0". Only exactly "1"
  // turns the dump on: "true" or "01" leave it off.
  nb::object setting = kv::call(g_os.attr(s_getenv), {c_env_var, c_zero});
  // The comparison has three results: 1 for equal, 0 for different and -1 for a raised exception,
  // which must be passed on before `on` is used as a truth value.
  int on = PyObject_RichCompareBool(setting.ptr(), c_one.ptr(), Py_EQ);
  if (on < 0) throw nb::python_error();
  // This overwrites whatever the caller had put there: a configuration with the flag set to True
  // ends up False when the environment variable is unset.
  set_item(flags, s_print_debug_info, on ? Py_True : Py_False);

  // The telemetry identity is the run id: it names this run and tells nothing
  // about the person or the machine behind it.
  kv::call_method(global(s_telemetry), s_set_user_id, {kv::getattr(self, s_run_id)});

  // Both steps are looked up on self, so a subclass can override them. They come after run_id,
  // config and the flag are stored, because the banner reads the first and the dump reads the
  // other two.
  kv::call_method(self, s_print_header);
  kv::call_method(self, s_print_debug_info_method);

  // Plain indexing makes `env` and `compute` mandatory. By this point the caller's configuration
  // is already changed and the banner logged, so a KeyError here does not undo either.
  nb::object compute_type =
      kv::getitem(kv::getitem(kv::getattr(self, s_config), s_env), s_compute);
  // `env.config` itself must exist, but `address` and `image` are optional and become None. With
  // {"compute": "local", "config": {}} under `env`, the event carries "local", None and None.
  nb::object compute_address = kv::call_method(
      kv::getitem(kv::getitem(kv::getattr(self, s_config), s_env), s_config), s_get,
      {s_address, Py_None});
  nb::object compute_image = kv::call_method(
      kv::getitem(kv::getitem(kv::getattr(self, s_config), s_env), s_config), s_get,
      {s_image, Py_None});

  nb::dict properties;
  properties[s_compute.h()] = compute_type;
  properties[s_address.h()] = compute_address;
  properties[s_image.h()] = compute_image;
  // Last on purpose: the user id is already set, and a configuration that fails the lookups above
  // sends no event.
  kv::call_method(global(s_telemetry), s_track, {c_event, properties});
}

// Reads the attribute on each call, so it returns whatever run_id holds now; a subclass that never
// runs the base __init__ nor sets run_id gets AttributeError.
nb::object get_run_id(nb::handle self) { return kv::getattr(self, s_run_id); }

void print_header(nb::handle self) {
  // The banner is eleven separate log calls: a rule, six art rows, a rule, the run id, the process
  // id and a closing rule.
  log_line(c_rule56);
  for (const kv::Ref &line : c_art) log_line(line);
  log_line(c_rule56);
  log_line(plus(c_run_id_prefix, text_form(kv::getattr(self, s_run_id))));
  nb::object pid = kv::call(g_os.attr(s_getpid), {});
  log_line(plus(c_pid_prefix, text_form(pid)));
  log_line(c_rule56);
}

void print_debug_info(nb::handle self) {
  // Indexes without defaults, relying on init having stored `flags` and the flag. Called on an
  // object whose config lacks them, it raises KeyError instead of staying silent.
  nb::object flags = kv::getitem(kv::getattr(self, s_config), s_flags);
  if (!kv::truth(kv::getitem(flags, s_print_debug_info))) return;
  log_line(c_printing);
  // Collected only once the flag is known to be on, so a normal start does not pay for gathering
  // it.
  nb::object info = kv::call(g_debug_util.attr(s_get_debug_info), {});
  nb::object keys = kv::iter(info);
  // The loop ends when next yields an empty nb::object. That tests the pointer and not Python
  // truth, so a key such as 0 or "" would still be printed.
  while (nb::object key = kv::next(keys)) {
    // Key and value are both turned into text before joining, so neither has to be a str: key
    // "cpus" with value 8 gives "cpus: 8".
    nb::object line = plus(text_form(key), c_colon);
    line = plus(line, text_form(kv::getitem(info, key)));
    log_line(line);
  }
  log_line(c_rule54);
}

void create_trainer(nb::handle, nb::handle, nb::handle config, nb::handle) {
  // The type check comes first, so a wrong `config` gives TypeError and only an exact dict reaches
  // NotImplementedError. A dict subclass is refused too, and an override that calls super() meets
  // the same order.
  kv::check_exact(config, &PyDict_Type, "config");
  PyErr_SetString(PyExc_NotImplementedError, kNotImplemented);
  throw nb::python_error();
}

// ------------------------------------------------------------------ class building

using Ann = std::initializer_list<std::pair<const char *, const char *>>;

// Wrap `fn` as a method of `Trainhost` that introspects like a Python
// function: qualified name, signature, docstring, annotations stored as text
// (and left out of the signature).
nb::object finish(nb::module_ &m, const char *name, nb::object fn,
                  std::initializer_list<kv::Param> params, Ann annotations, const char *doc,
                  bool abstract = false) {
  nb::object meth = kv::text_annotated_method(m, "Trainhost", name, fn, params, annotations, doc);
  // Marking happens after wrapping, so the mark sits on the object placed in the class. The
  // default is false, and only create_trainer asks for it.
  return abstract ? kv::abstract_method(meth) : meth;
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  // Comes first so that `global` refers to this module before any method can run.
  global.bind(m);

  s_logger = kv::intern("logger");
  s_telemetry = kv::intern("telemetry");
  s_uuid4 = kv::intern("uuid4");
  s_getenv = kv::intern("getenv");
  s_getpid = kv::intern("getpid");
  s_get_debug_info = kv::intern("get_debug_info");
  s_log = kv::intern("log");
  s_track = kv::intern("track");
  s_set_user_id = kv::intern("set_user_id");
  s_get = kv::intern("get");
  s_run_id = kv::intern("run_id");
  // One string with two uses: the attribute self.config and the key "config" inside `env`.
  s_config = kv::intern("config");
  s_flags = kv::intern("flags");
  s_print_debug_info = kv::intern("print_debug_info");
  s_print_header = kv::intern("_print_header");
  // Differs from s_print_debug_info by the leading underscore: this is the method's name, the
  // other is the key in `flags`. Swapping them would make init call a method that the class does
  // not define.
  s_print_debug_info_method = kv::intern("_print_debug_info");
  s_env = kv::intern("env");
  s_compute = kv::intern("compute");
  s_address = kv::intern("address");
  s_image = kv::intern("image");
  c_env_var = kv::intern("PRINT_DEBUG_INFO");
  c_zero = kv::intern("0");
  c_one = kv::intern("1");
  c_event = kv::intern("runtime_initialized");
  c_colon = kv::intern(": ");
  c_run_id_prefix = kv::intern("Run ID: ");
  c_pid_prefix = kv::intern("PID: ");
  c_rule56 = kv::Ref(nb::str(std::string(56, '=').c_str()));
  c_rule54 = kv::Ref(nb::str(std::string(54, '=').c_str()));
  c_printing = kv::intern("Printing debug info...");
  for (int i = 0; i < 6; ++i) c_art[i] = kv::Ref(nb::str(kArt[i]));

  // Module body, in the order a Python module would bind its globals.
  nb::object abc = kv::import("abc");
  m.attr("abc") = abc;
  g_os = kv::ModuleGlobal::bind(m, "os", kv::import("os"));
  g_uuid = kv::ModuleGlobal::bind(m, "uuid", kv::import("uuid"));
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  nb::object telemetry_util = kv::import("korvantis.utils.telemetry");
  m.attr("telemetry_util") = telemetry_util;
  g_debug_util = kv::ModuleGlobal::bind(m, "debug_util", kv::import("korvantis.utils.debug"));
  nb::object abilitykind = kv::import_attr("korvantis.agent", "Abilitykind");
  m.attr("Abilitykind") = abilitykind;
  m.attr("Skill") = kv::import_attr("korvantis.agent", "Skill");
  // Both objects are created under this module's own name and stored only as module attributes,
  // which is where `global` finds them later.
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  m.attr("telemetry") = kv::call(telemetry_util.attr("create"), {m.attr("__name__")});

  // Read once at import, so the default of `type` is fixed then, as a Python def would fix it.
  nb::object skill_kind = abilitykind.attr("SKILL");

  nb::dict ns;
  ns["__init__"] =
      finish(m, "__init__", kv::instance_fn("__init__", &init, nb::arg("config").none()),
             {{"config", {}}}, {}, nullptr);
  ns["get_run_id"] =
      finish(m, "get_run_id", kv::instance_fn("get_run_id", &get_run_id), {}, {}, nullptr);
  ns["_print_header"] =
      finish(m, "_print_header", kv::instance_fn("_print_header", &print_header), {}, {}, nullptr);
  ns["_print_debug_info"] =
      finish(m, "_print_debug_info", kv::instance_fn("_print_debug_info", &print_debug_info), {},
             {}, "Print interesting information");
  // skill_kind appears twice: nanobind uses the first as the real default when `type` is omitted,
  // and the parameter list shows the second to introspection. Change both together, or the
  // signature will misreport what a call does.
  ns["create_trainer"] = finish(
      m, "create_trainer",
      kv::instance_fn("create_trainer", &create_trainer, nb::arg("skill").none(),
                      nb::arg("config").none(), nb::arg("type").none() = skill_kind),
      {{"skill", {}}, {"config", {}}, {"type", skill_kind}},
      {{"skill", "Skill"}, {"config", "dict"}, {"type", "Abilitykind"}}, nullptr, true);
  // create_trainer is the only abstract entry in `ns`, so overriding it alone is enough to make a
  // subclass instantiable.
  kv::make_class(m, "Trainhost", abc.attr("ABCMeta"), nb::make_tuple(abc.attr("ABC")), ns);
  kv::document(
      m, "Trainhost",
      "The abstract base of training runtimes. A subclass implements `create_trainer`; a\n"
      "runtime handed to an `Agent` also provides `create_actor` and `create_demo`.\n"
      "\n"
      "Trainhost(config) gives the runtime a `run_id` (the text of a uuid4) and keeps `config`,\n"
      "the caller's dictionary, in which it stores `flags[\"print_debug_info\"]` (True when the\n"
      "environment variable PRINT_DEBUG_INFO is \"1\"; `flags` is made when absent). It sets the\n"
      "telemetry user id to the run id, logs the start-up banner and, when that flag is on, the\n"
      "debug dump, and sends \"runtime_initialized\" with `env.compute`, `env.config.address` and\n"
      "`env.config.image`. Raises KeyError when `env`, `env.compute` or `env.config` is missing\n"
      "(after the banner). A class without `create_trainer` cannot be instantiated.",
      {{"get_run_id", "Return `run_id`, the text of the uuid4 that names this run."},
       {"create_trainer",
        "Return a trainer for `skill`, an object whose `train(iterations)` trains it; `type` is\n"
        "`Abilitykind.SKILL` for a plain skill and `Abilitykind.SELECTOR` for one with\n"
        "descendants. Abstract: every runtime implements it. The base raises TypeError\n"
        "\"Argument 'config' has incorrect type (expected dict, got ...)\" for a `config` that is\n"
        "not exactly a dict, else NotImplementedError \"create_trainer not implemented but is\n"
        "required\"."}});
}
