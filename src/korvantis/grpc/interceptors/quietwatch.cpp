// korvantis.grpc.interceptors.quietwatch: ends a simulator server process that
// has received no gRPC call for a whole idle period.
//
// `Quietwatch` is a grpc.ServerInterceptor. Every call that reaches the server
// adds one to the module-wide `call_counter`; a daemon watchdog thread wakes
// once per period and, when no call arrived in the period (calls still running
// count for nothing), ends the process at once with exit status 1 (os._exit:
// no exit handlers, no flushing, no joins).
//
// The module globals `logger`, `os`, `time`, `threading` and `call_counter`
// are read at call time, so tests can replace them.
#include "kv.h"

namespace {

kv::ModuleAttrs global;  // this module's globals, its attributes read at call time
kv::Ref s_call_counter, s_logger, s_log, s_threading, s_Thread,
    s_check_calls, s_thread, s_daemon, s_start, s_init;
kv::Ref kw_target_args;
kv::Ref g_base;  // grpc.ServerInterceptor
kv::Ref g_zero, g_one;

// logger.log(message), with `logger` read afresh.
void log(nb::handle message) {
  kv::call(kv::getattr(global(s_logger), s_log), {message});
}

// The watchdog loop, run on the daemon watchdog thread: it sleeps, so it is
// Python code with no C++ frame under it (see kv::python_code).
const char *const kCheckCallsSource =
    "def _make():\n"
    "    def check_calls(self, timeout=15):\n"
    "        global call_counter\n"
    "        call_counter = 0\n"
    "        while True:\n"
    "            time.sleep(timeout)\n"
    "            if call_counter == 0:\n"
    "                logger.log('No activity in the last ' + str(timeout)\n"
    "                           + ' seconds, forcefully shutting down...')\n"
    "                os._exit(1)\n"
    "            else:\n"
    "                logger.log('Received ' + str(call_counter) + ' calls in the last '\n"
    "                           + str(timeout) + ' seconds')\n"
    "            call_counter = 0\n"
    "    return check_calls\n";

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
  s_call_counter = kv::intern("call_counter");
  s_logger = kv::intern("logger");
  s_log = kv::intern("log");
  s_threading = kv::intern("threading");
  s_Thread = kv::intern("Thread");
  s_check_calls = kv::intern("check_calls");
  s_thread = kv::intern("thread");
  s_daemon = kv::intern("daemon");
  s_start = kv::intern("start");
  s_init = kv::intern("__init__");
  kw_target_args = kv::names({"target", "args"});
  g_zero = kv::Ref(nb::int_(0));
  g_one = kv::Ref(nb::int_(1));

  m.attr("os") = kv::import("os");
  m.attr("threading") = kv::import("threading");
  m.attr("time") = kv::import("time");
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  nb::object grpc = kv::import("grpc");
  m.attr("grpc") = grpc;
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  m.attr("call_counter") = g_zero.obj();

  nb::object base = grpc.attr("ServerInterceptor");
  g_base = base;

  nb::dict ns;
  nb::object fifteen = nb::int_(15);
  ns["__init__"] = kv::python_method(
      m, "Quietwatch", "__init__",
      kv::instance_fn(
          "__init__",
          [](nb::handle self, nb::handle timeout) {
            kv::call(kv::getattr(g_base.h(), s_init), {self});
            log(kv::concat({nb::str("Quietwatch initialized with timeout "), timeout}));
            if (timeout.is_none()) {
              log(nb::str("Quietwatch disabled as timeout was not set, set it with --timeout or "
                          "the TIMEOUT env variable"));
              return;
            }
            nb::object target = kv::getattr(self, s_check_calls);
            nb::object thread = kv::call_kw(kv::getattr(global(s_threading), s_Thread),
                                            {target, nb::make_tuple(timeout)}, kw_target_args.h());
            kv::setattr(self, s_thread, thread);
            kv::setattr(thread, s_daemon, Py_True);
            kv::call(kv::getattr(thread, s_start), {});
          },
          nb::arg("timeout").none() = 15),
      {{"timeout", fifteen}});

  // `self.check_calls` is a plain bound method (it compares equal to another
  // binding of the same method, as the thread target does).
  nb::object check_calls = kv::python_code(m, kCheckCallsSource, {});
  check_calls.attr("__qualname__") = nb::str("Quietwatch.check_calls");
  ns["check_calls"] = check_calls;

  ns["intercept_service"] = kv::python_method(
      m, "Quietwatch", "intercept_service",
      kv::instance_fn(
          "intercept_service",
          [](nb::handle, nb::handle continuation, nb::handle handler_call_details) {
            // The increment runs without releasing the GIL: one indivisible step.
            nb::object count = global(s_call_counter);
            nb::object next = kv::steal_or_throw(PyNumber_Add(count.ptr(), g_one.ptr()));
            global.set(s_call_counter, next);
            return kv::call(continuation, {handler_call_details});
          },
          nb::arg("continuation").none(), nb::arg("handler_call_details").none()),
      {{"continuation"}, {"handler_call_details"}});

  kv::make_class(m, "Quietwatch", nb::handle((PyObject *)Py_TYPE(base.ptr())),
                 nb::make_tuple(base), ns);
  kv::document(
      m, "Quietwatch",
      "A gRPC server interceptor that ends an idle simulator server: it counts every call that\n"
      "reaches the server (one count per process), and unless `timeout` is None (default 15\n"
      "seconds) a daemon watchdog thread, started by the constructor as `thread`, ends the\n"
      "process at once with exit status 1 when a whole period of `timeout` seconds passes in\n"
      "which no call arrives, even while a call that arrived earlier is still running\n"
      "(os._exit: no exit handlers, no flushing, unsent records lost). Nothing stops the\n"
      "watchdog once started.",
      {{"check_calls",
        "The watchdog loop, run on the watchdog thread; it never returns. It zeroes the count,\n"
        "then every `timeout` seconds logs the calls of that period and zeroes the count again,\n"
        "or, when there were none, logs that and ends the process with exit status 1. A\n"
        "`timeout` that `time.sleep` refuses ends the thread with that error (the server runs\n"
        "on unwatched)."},
       {"intercept_service",
        "Count the incoming call and return `continuation(handler_call_details)` unchanged (the\n"
        "call's method handler); the call itself is neither read nor changed. An error of\n"
        "`continuation` reaches gRPC after the call was counted."}});
}
