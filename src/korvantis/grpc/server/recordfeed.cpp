// korvantis.grpc.server.recordfeed: publishes the servicer's historian records
// in batches to the local pub/sub sidecar.
//
// `add_item` turns each record at once, on the caller's thread, into a
// bulk-publish entry and appends it to the pending list. Once enabled, a flush
// thread posts the pending entries (more than 100 waiting, or more than 1 s
// since the end of the last flush, checked every 0.01 s) and a statistics
// thread logs the throughput every 60 s. The first failed send turns
// publishing off for the rest of the run.
//
// Module globals (`logger`, `json`, `os`, `threading`, `time`, `uuid`,
// `Textifier`) are read at call time, so tests can replace them.
#include "kv.h"
#include "protojson.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#if defined(__linux__) && defined(__has_include)
#if __has_include(<sys/random.h>)
#include <pthread.h>
#include <sys/random.h>
#define KV_HAVE_GETRANDOM 1
#endif
#endif

namespace {

const char *const kDoc =
    "Publishes historian records in batches to the local pub/sub sidecar.\n"
    "\n"
    "Each record handed to ``add_item`` becomes a bulk-publish entry at once, on\n"
    "the caller's thread. While enabled, a flush thread posts the pending\n"
    "entries as one JSON array to the sidecar's bulk-publish endpoint\n"
    "(http://127.0.0.1:$DAPR_HTTP_PORT, default port 3500) when more than 100\n"
    "wait or more than 1 s has passed since the end of the last flush, and a\n"
    "statistics thread logs the throughput every 60 s. Publishing is best\n"
    "effort: answers are not examined, nothing is retried, and the first failed\n"
    "send (an error of the HTTP client, including the time-out of\n"
    "``publish_timeout_s`` seconds, 5 by default) turns publishing off for the\n"
    "rest of the run.\n"
    "\n"
    "Ending: ``set_enabled(False)`` stops both threads and waits for them; the\n"
    "entries pending at that moment go out in one last batch. At interpreter\n"
    "shutdown (a normal end of the program) the publisher stops its threads in\n"
    "the same way before threading joins them: what is pending is sent once,\n"
    "best effort, bounded by the time-out, and the process then exits. After a\n"
    "failed send, nothing pending is sent.";

// The state one enable shares with the two threads it starts: the stop request
// (set by a disable or at interpreter shutdown) and whether a send failed.
struct Run {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool failed = false;
  // Set where threading offers no hook that runs before it joins threads at
  // shutdown (before Python 3.9): the loops then watch the main thread.
  bool watch_main = false;

  void request_stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }

  // Waits up to `seconds` or until a stop is requested; true when stopped.
  bool wait(double seconds) {
    nb::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(mu);
    if (std::isinf(seconds) || seconds > 1e9) {
      cv.wait(lock, [this] { return stop; });
    } else {
      cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop; });
    }
    return stop;
  }
};

kv::ModuleAttrs global;  // this module's globals, its attributes read at call time
kv::Ref g_run_type;
kv::Ref g_time_module;  // the `time` module bound at init
// The Run of each publisher from its enable to its disable, kept out of the
// publisher's own attributes: id(publisher) -> (weak reference to it, Run).
// The weak reference tells a publisher from a later one at the same address.
kv::Ref g_runs;

kv::Ref s_logger, s_log, s_json, s_dumps, s_os, s_environ, s_get, s_threading, s_Thread,
    s_current_thread, s_main_thread, s_is_alive, s_join, s_start, s_register_atexit, s_time, s_time_fn, s_sleep,
    s_uuid, s_uuid4, s_Textifier, s_requests, s_post, s_format, s_append;
kv::Ref a_sim_id, a_dapr_name, a_topic_name, a_port, a_timeout, a_is_enabled, a_batch,
    a_items_processed, a_time_total, a_thread, a_thread_log, a_last_processed, a_time_start,
    a_time_end, a_enable, a_disable, a_set_enabled, a_process_batch, a_log_stats,
    a_process_batch_items;
kv::Ref k_entry_id, k_event, k_content_type, k_app_json, k_historian;
kv::Ref kw_cls, kw_target, kw_json_timeout;
kv::Ref g_zero, g_one, g_flush_age, g_poll;

nb::object attr_or_none(nb::handle obj, const kv::Ref &name) {
  PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(v);
}

// logger.log(message, [tag]), with `logger` read afresh.
void log(nb::handle message, nb::handle tag) {
  nb::list tags;
  tags.append(tag);
  kv::call(kv::getattr(global(s_logger), s_log), {message, tags});
}

nb::object now() { return kv::call(kv::getattr(global(s_time), s_time_fn), {}); }

void sleep(nb::handle seconds) { kv::call(kv::getattr(global(s_time), s_sleep), {seconds}); }

nb::object run_key(nb::handle self) { return kv::steal_or_throw(PyLong_FromVoidPtr(self.ptr())); }

// The entry of `self` in g_runs (borrowed), or null.
PyObject *run_entry(nb::handle self, nb::handle key) {
  PyObject *entry = PyDict_GetItemWithError(g_runs.ptr(), key.ptr());
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  if (PyWeakref_GetObject(PyTuple_GET_ITEM(entry, 0)) != self.ptr()) return nullptr;
  return entry;
}

// The Run of the latest enable (kept alive by `holder`), or null when the
// publisher is not running.
Run *current_run(nb::handle self, nb::object &holder) {
  PyObject *entry = run_entry(self, run_key(self));
  if (!entry) return nullptr;
  holder = nb::borrow(PyTuple_GET_ITEM(entry, 1));
  return &nb::cast<Run &>(holder);
}

// Make `run_obj` the Run of `self`.
void remember_run(nb::handle self, nb::handle run_obj) {
  nb::object ref = kv::steal_or_throw(PyWeakref_NewRef(self.ptr(), nullptr));
  nb::object entry = nb::make_tuple(ref, run_obj);
  if (PyDict_SetItem(g_runs.ptr(), run_key(self).ptr(), entry.ptr()) < 0)
    throw nb::python_error();
}

// Forget the Run of `self` if it is still `holder`.
void forget_run(nb::handle self, nb::handle holder) {
  nb::object key = run_key(self);
  PyObject *entry = run_entry(self, key);
  if (entry && PyTuple_GET_ITEM(entry, 1) == holder.ptr() &&
      PyDict_DelItem(g_runs.ptr(), key.ptr()) < 0)
    throw nb::python_error();
}

bool main_thread_alive() {
  nb::object main = kv::call(kv::getattr(global(s_threading), s_main_thread), {});
  return kv::truth(kv::call(kv::getattr(main, s_is_alive), {}));
}

bool running(nb::handle self, Run *run) {
  if (run && run->stopped()) return false;
  if (run && run->watch_main && !main_thread_alive()) return false;
  return kv::truth(kv::getattr(self, a_is_enabled));
}

// One statistics period: true when the loop must end before its line.
bool wait_period(Run *run, double seconds) {
  if (!run->watch_main) return run->wait(seconds);
  // Without the shutdown hook, look at the main thread twice a second.
  while (seconds > 0) {
    double slice = seconds < 0.5 ? seconds : 0.5;
    if (run->wait(slice)) return true;
    if (!main_thread_alive()) return true;
    seconds -= slice;
  }
  return run->stopped();
}

// ------------------------------------------------------------------ operations



void init(nb::handle self, nb::handle is_enabled, nb::handle sim_id) {
  kv::setattr(self, a_sim_id, sim_id);
  nb::object environ = kv::getattr(global(s_os), s_environ);
  nb::object get = kv::getattr(environ, s_get);
  kv::setattr(self, a_dapr_name,
           kv::call(get, {nb::str("KORVANTIS_PUBSUB_DAPR_NAME"), nb::str("pubsub-historian")}));
  kv::setattr(self, a_topic_name,
           kv::call(get, {nb::str("KORVANTIS_PUBSUB_TOPIC_NAME"), nb::str("events")}));
  // The sidecar's HTTP port, as its own SDKs take it; unset or empty: 3500.
  nb::object port = kv::call(get, {nb::str("DAPR_HTTP_PORT"), nb::none()});
  if (port.is_none() || !kv::truth(port)) port = nb::str("3500");
  kv::setattr(self, a_port, port);
  kv::setattr(self, a_is_enabled, is_enabled);
  if (kv::truth(is_enabled)) kv::call(kv::getattr(self, a_enable), {});
}

void set_enabled(nb::handle self, nb::handle is_enabled) {
  kv::setattr(self, a_is_enabled, is_enabled);
  if (kv::truth(is_enabled))
    kv::call(kv::getattr(self, a_enable), {});
  else
    kv::call(kv::getattr(self, a_disable), {});
}

// Waits for the threads of the latest enable to end, but never for the thread
// that runs this.
void join_threads(nb::handle self) {
  nb::object current = kv::call(kv::getattr(global(s_threading), s_current_thread), {});
  for (const kv::Ref *name : {&a_thread, &a_thread_log}) {
    nb::object t = attr_or_none(self, *name);
    if (t.is_none() || t.is(current)) continue;
    if (!kv::truth(kv::call(kv::getattr(t, s_is_alive), {}))) continue;
    kv::call(kv::getattr(t, s_join), {});
  }
}

void enable(nb::handle self) {
  nb::object sim_id = kv::getattr(self, a_sim_id);
  log(nb::str("Enabling recordfeed"), sim_id);
  kv::setattr(self, a_batch, nb::list());
  kv::setattr(self, a_items_processed, g_zero);
  kv::setattr(self, a_time_total, g_zero);

  // Enabling a running publisher replaces its threads: one flush thread and
  // one statistics thread per publisher at most.
  nb::object old_holder;
  if (Run *old = current_run(self, old_holder)) {
    old->request_stop();
    join_threads(self);
  }

  nb::object run_obj = kv::call(g_run_type.h(), {});
  remember_run(self, run_obj);
  // Stop the threads before threading joins non-daemon threads at interpreter
  // shutdown; otherwise a process that enabled publishing could never exit.
  nb::object stopper = nb::cpp_function([run_obj]() { nb::cast<Run &>(run_obj).request_stop(); });
  nb::object threading = global(s_threading);
  if (nb::hasattr(threading, "_register_atexit"))
    kv::call(kv::getattr(threading, s_register_atexit), {stopper});
  else
    nb::cast<Run &>(run_obj).watch_main = true;

  nb::object thread = kv::call_kw(kv::getattr(threading, s_Thread),
                                  {kv::getattr(self, a_process_batch)}, kw_target.h());
  kv::setattr(self, a_thread, thread);
  kv::call(kv::getattr(thread, s_start), {});
  nb::object thread_log = kv::call_kw(kv::getattr(threading, s_Thread),
                                      {kv::getattr(self, a_log_stats)}, kw_target.h());
  kv::setattr(self, a_thread_log, thread_log);
  kv::call(kv::getattr(thread_log, s_start), {});
}

void disable(nb::handle self) {
  log(nb::str("Disabling recordfeed"), kv::getattr(self, a_sim_id));
  nb::object holder;
  Run *run = current_run(self, holder);
  if (run) run->request_stop();
  join_threads(self);
  if (run) forget_run(self, holder);
}

void flush(nb::handle self) {
  kv::setattr(self, a_time_start, now());
  // Take the pending list and put a new one in its place in one step: entries
  // appended during the send go into the next batch.
  nb::object items = kv::getattr(self, a_batch);
  kv::setattr(self, a_batch, nb::list());
  kv::call(kv::getattr(self, a_process_batch_items), {items});
  kv::setattr(self, a_last_processed, now());
  kv::setattr(self, a_time_end, now());
  nb::object spent = kv::steal_or_throw(PyNumber_Subtract(kv::getattr(self, a_time_end).ptr(),
                                                          kv::getattr(self, a_time_start).ptr()));
  nb::object total =
      kv::steal_or_throw(PyNumber_Add(kv::getattr(self, a_time_total).ptr(), spent.ptr()));
  kv::setattr(self, a_time_total, total);
}

void process_batch(nb::handle self) {
  nb::object holder;
  Run *run = current_run(self, holder);
  kv::setattr(self, a_last_processed, now());
  while (running(self, run)) {
    Py_ssize_t pending = PyObject_Size(kv::getattr(self, a_batch).ptr());
    if (pending < 0) throw nb::python_error();
    bool due = pending > 100;
    if (!due) {
      nb::object age = kv::steal_or_throw(
          PyNumber_Subtract(now().ptr(), kv::getattr(self, a_last_processed).ptr()));
      int older = PyObject_RichCompareBool(age.ptr(), g_flush_age.ptr(), Py_GT);
      if (older < 0) throw nb::python_error();
      due = older != 0;
    }
    if (due) flush(self);
    sleep(g_poll);
  }
  // Stopped by a disable or at shutdown: what is pending goes out once. After
  // a failed send nothing more is sent.
  if (run && !run->failed) {
    Py_ssize_t pending = PyObject_Size(kv::getattr(self, a_batch).ptr());
    if (pending < 0) throw nb::python_error();
    if (pending > 0) flush(self);
  }
}

void log_stats(nb::handle self, nb::handle interval_s) {
  nb::object holder;
  Run *run = current_run(self, holder);
  while (running(self, run)) {
    kv::setattr(self, a_time_total, g_zero);
    // While `time` is the module bound at init, the period is a wait that a
    // disable or the interpreter's shutdown cuts short.
    if (run && global(s_time).is(g_time_module)) {
      double seconds = PyFloat_AsDouble(interval_s.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
      if (std::isnan(seconds)) {
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        throw nb::python_error();
      }
      if (seconds < 0) {
        PyErr_SetString(PyExc_ValueError, "sleep length must be non-negative");
        throw nb::python_error();
      }
      if (wait_period(run, seconds)) break;  // stopped: the period is cut short
    } else {
      // Not running, or `time` replaced: the period is a sleep of `time`.
      sleep(interval_s);
    }
    nb::object count = kv::getattr(self, a_items_processed);
    nb::object total = kv::getattr(self, a_time_total);
    nb::object sim_id = kv::getattr(self, a_sim_id);
    log(kv::concat({nb::str("Added "), count, nb::str(" items in the last "), interval_s,
                    nb::str(" seconds (overhead time: "), total, nb::str(")")}),
        sim_id);
    int behind = PyObject_RichCompareBool(total.ptr(), interval_s.ptr(), Py_GE);
    if (behind < 0) throw nb::python_error();
    if (behind)
      log(kv::concat({nb::str("Overhead time is greater than the interval ("), interval_s,
                      nb::str("), consider increasing the interval_s, disk_io or number of "
                              "workers.")}),
          sim_id);
    kv::setattr(self, a_items_processed, g_zero);
  }
}

void send_failed(nb::handle self, nb::handle error) {
  nb::object historian = k_historian.obj();
  log(kv::concat({nb::str("Error sending batch to historian: "), error}), historian);
  log(nb::str("disabling the recordfeed for future run"), historian);
  nb::object holder;
  if (Run *run = current_run(self, holder)) run->failed = true;
  kv::call(kv::getattr(self, a_set_enabled), {nb::handle(Py_False)});
}

void process_batch_items(nb::handle self, nb::handle items) {
  kv::check_exact(items, &PyList_Type, "items");
  // A client library that cannot be imported is a failed send like any other.
  nb::object requests;
  try {
    requests = kv::steal_or_throw(PyImport_Import(s_requests.ptr()));
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object value = nb::borrow(e.value());
    send_failed(self, value);
    return;
  }
  if (PyList_GET_SIZE(items.ptr()) == 0) return;
  nb::object base_url = kv::concat({nb::str("http://127.0.0.1:"), kv::getattr(self, a_port),
                                    nb::str("/v1.0-alpha1/publish/bulk/{}/{}")});
  try {
    nb::object url = kv::call(kv::getattr(base_url, s_format),
                              {kv::getattr(self, a_dapr_name), kv::getattr(self, a_topic_name)});
    kv::call_kw(kv::getattr(requests, s_post), {url, items, kv::getattr(self, a_timeout)},
                kw_json_timeout.h());
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object value = nb::borrow(e.value());
    send_failed(self, value);
  }
}

// ------------------------------------------------------------------ the record text
//
// The record text is `json.dumps(item, cls=Textifier)`, and a message in the
// record becomes MessageToJson's text through `Textifier.default`. While every
// global on that road is still what it was at init, a record made of texts and
// messages of the version-1 API is written natively (kv::protojson), to the
// same text; anything else takes the road itself. Likewise the entry's id: a
// version-4 UUID drawn from the system's random source as `uuid.uuid4` does,
// while `uuid.uuid4` and the `os.urandom` it calls are the originals.

struct Original {
  kv::Ref dict, name, value;  // dict[name] is value
  bool holds() const {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v == value.ptr();
  }
};
std::vector<Original> g_record_road, g_uuid_road;
kv::Ref g_textifier;                        // the Textifier class bound at init
std::vector<std::pair<kv::Ref, kv::Ref>> g_textifier_ops;  // (name, what the class gave)

kv::protojson::Schema *g_schema = nullptr;  // built at first use, never freed
enum { kSchemaUnbuilt, kSchemaBuilding, kSchemaReady, kSchemaFailed } g_schema_state;

Original original(nb::handle holder, const char *name) {
  nb::object dict = PyModule_Check(holder.ptr()) ? holder.attr("__dict__") : nb::borrow(holder);
  kv::Ref n = kv::intern(name);
  return {kv::Ref(dict), n, kv::Ref(kv::global(dict, n))};
}

// Binds the globals of both roads as they are at init.
void bind_record_roads(nb::handle m) {
  nb::object json = m.attr("json"), uuid = m.attr("uuid");
  nb::object textifier = kv::import("korvantis.utils.textifier");
  g_textifier = kv::Ref(m.attr("Textifier"));
  g_record_road = {original(m, "json"), original(json, "dumps"), original(m, "Textifier"),
                   original(textifier, "np"), original(textifier, "MessageToJson"),
                   original(textifier, "Message")};
  for (const char *op : {"default", "encode", "iterencode", "__init__"}) {
    kv::Ref name = kv::intern(op);
    g_textifier_ops.emplace_back(name, kv::Ref(kv::getattr(g_textifier.h(), name)));
  }
  nb::object os = uuid.attr("os");
  g_uuid_road = {original(m, "uuid"), original(uuid, "uuid4"), original(uuid, "os"),
                 original(os, "urandom")};
}

bool road_holds(const std::vector<Original> &road) {
  for (const Original &o : road)
    if (!o.holds()) return false;
  return true;
}

bool record_road_holds() {
  if (!road_holds(g_record_road)) return false;
  for (const auto &op : g_textifier_ops) {
    PyObject *v = PyObject_GetAttr(g_textifier.ptr(), op.first.ptr());
    if (!v) {
      PyErr_Clear();
      return false;
    }
    Py_DECREF(v);  // compared by identity only
    if (v != op.second.ptr()) return false;
  }
  return true;
}

const kv::protojson::Schema *schema() {
  if (g_schema_state == kSchemaUnbuilt) {
    g_schema_state = kSchemaBuilding;  // a record meanwhile takes the road itself
    try {
      nb::object pb2 = kv::import("korvantis.proto.korvantis.v1.main_pb2");
      g_schema = new kv::protojson::Schema(pb2);
      g_schema_state = kSchemaReady;
    } catch (nb::python_error &) {
      g_schema_state = kSchemaFailed;  // records keep taking the road itself
    }
  }
  return g_schema_state == kSchemaReady ? g_schema : nullptr;
}

// json.dumps(item, cls=Textifier) written natively, or a null object when the
// record holds anything but texts (keys and values) and covered messages.
nb::object native_record_text(nb::handle item) {
  if (!PyDict_CheckExact(item.ptr())) return {};
  const kv::protojson::Schema *api = nullptr;
  std::vector<std::pair<nb::object, nb::object>> members;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(item.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return {};
    if (!PyUnicode_CheckExact(value)) {
      if (!api && !(api = schema())) return {};
      if (!api->covers(value)) return {};
    }
    members.emplace_back(nb::borrow(key), nb::borrow(value));
  }
  kv::protojson::Writer w;
  try {
    w.put('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) w.put(", ", 2);
      w.string(members[i].first.ptr());
      w.put(": ", 2);
      PyObject *v = members[i].second.ptr();
      if (PyUnicode_CheckExact(v)) {
        w.string(v);
      } else {
        // The message's JSON text, as a JSON string.
        w.quote();
        w.set_level(1);
        api->message(w, v);
        w.set_level(0);
        w.quote();
      }
    }
    w.put('}');
    return w.finish();
  } catch (kv::protojson::Unsupported &) {
    return {};
  } catch (nb::python_error &) {
    return {};  // the road itself meets the same error, or gives the text
  }
}

// Random bytes from the system's source (what os.urandom reads), drawn a few
// kilobytes at a time. Used under the GIL only; a forked child draws afresh.
struct RandomPool {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;
  unsigned generation = 0;
};
RandomPool g_random;
unsigned g_fork_generation = 0;

// Copies 16 fresh random bytes to `out`; false when the source fails.
bool random16(unsigned char *out) {
#ifdef KV_HAVE_GETRANDOM
  RandomPool &pool = g_random;
  if (pool.generation != g_fork_generation) {
    pool.used = sizeof pool.bytes;
    pool.generation = g_fork_generation;
  }
  if (pool.used + 16 > sizeof pool.bytes) {
    size_t got = 0;
    while (got < sizeof pool.bytes) {
      ssize_t n = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += size_t(n);
    }
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, 16);
  std::memset(pool.bytes + pool.used, 0, 16);  // each byte is handed out once
  pool.used += 16;
  return true;
#else
  (void)out;
  return false;
#endif
}

// str(uuid.uuid4()) drawn natively, or a null object.
nb::object native_uuid4() {
  unsigned char b[16];
  if (!random16(b)) return {};
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  nb::object text = kv::steal_or_throw(PyUnicode_New(36, 127));
  char *t = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text.ptr()));
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *t++ = '-';
    *t++ = kHex[b[i] >> 4];
    *t++ = kHex[b[i] & 15];
  }
  return text;
}

void add_item(nb::handle self, nb::handle item) {
  if (!kv::truth(kv::getattr(self, a_is_enabled))) return;
  // Build the entry first, then append it to the list pending at this moment.
  nb::object entry_id;
  if (road_holds(g_uuid_road)) entry_id = native_uuid4();
  if (!entry_id) entry_id = nb::str(kv::call(kv::getattr(global(s_uuid), s_uuid4), {}));
  nb::object event;
  if (record_road_holds()) event = native_record_text(item);
  if (!event)
    event = kv::call_kw(kv::getattr(global(s_json), s_dumps), {item, global(s_Textifier)},
                        kw_cls.h());
  nb::dict entry;
  entry[k_entry_id.h()] = entry_id;
  entry[k_event.h()] = event;
  entry[k_content_type.h()] = k_app_json.h();
  nb::object batch = kv::getattr(self, a_batch);
  if (PyList_CheckExact(batch.ptr())) {
    if (PyList_Append(batch.ptr(), entry.ptr()) != 0) throw nb::python_error();
  } else {
    kv::call(kv::getattr(batch, s_append), {entry});
  }
  nb::object count = kv::steal_or_throw(
      PyNumber_Add(kv::getattr(self, a_items_processed).ptr(), g_one.ptr()));
  kv::setattr(self, a_items_processed, count);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  global.bind(m);
#define KV_NAME(var, text) var = kv::intern(text)
  KV_NAME(s_logger, "logger");
  KV_NAME(s_log, "log");
  KV_NAME(s_json, "json");
  KV_NAME(s_dumps, "dumps");
  KV_NAME(s_os, "os");
  KV_NAME(s_environ, "environ");
  KV_NAME(s_get, "get");
  KV_NAME(s_threading, "threading");
  KV_NAME(s_Thread, "Thread");
  KV_NAME(s_current_thread, "current_thread");
  KV_NAME(s_main_thread, "main_thread");
  KV_NAME(s_is_alive, "is_alive");
  KV_NAME(s_join, "join");
  KV_NAME(s_start, "start");
  KV_NAME(s_register_atexit, "_register_atexit");
  KV_NAME(s_time, "time");
  KV_NAME(s_time_fn, "time");
  KV_NAME(s_sleep, "sleep");
  KV_NAME(s_uuid, "uuid");
  KV_NAME(s_uuid4, "uuid4");
  KV_NAME(s_Textifier, "Textifier");
  KV_NAME(s_requests, "requests");
  KV_NAME(s_post, "post");
  KV_NAME(s_format, "format");
  KV_NAME(s_append, "append");
  KV_NAME(a_sim_id, "sim_id");
  KV_NAME(a_dapr_name, "pubsub_dapr_name");
  KV_NAME(a_topic_name, "pubsub_topic_name");
  KV_NAME(a_port, "dapr_http_port");
  KV_NAME(a_timeout, "publish_timeout_s");
  KV_NAME(a_is_enabled, "is_enabled");
  KV_NAME(a_batch, "_batch");
  KV_NAME(a_items_processed, "_items_processed");
  KV_NAME(a_time_total, "_time_processing_total");
  KV_NAME(a_thread, "thread");
  KV_NAME(a_thread_log, "thread_log");
  KV_NAME(a_last_processed, "_batch_last_processed");
  KV_NAME(a_time_start, "_time_start");
  KV_NAME(a_time_end, "_time_end");
  KV_NAME(a_enable, "_enable");
  KV_NAME(a_disable, "_disable");
  KV_NAME(a_set_enabled, "set_enabled");
  KV_NAME(a_process_batch, "_process_batch");
  KV_NAME(a_log_stats, "_log_stats");
  KV_NAME(a_process_batch_items, "_process_batch_items");
  KV_NAME(k_entry_id, "entryId");
  KV_NAME(k_event, "event");
  KV_NAME(k_content_type, "contentType");
  KV_NAME(k_app_json, "application/json");
  KV_NAME(k_historian, "historian");
#undef KV_NAME
  kw_cls = kv::names({"cls"});
  kw_target = kv::names({"target"});
  kw_json_timeout = kv::names({"json", "timeout"});
  g_zero = kv::Ref(nb::int_(0));
  g_one = kv::Ref(nb::int_(1));
  g_flush_age = kv::Ref(nb::int_(1));
  g_poll = kv::Ref(nb::float_(0.01));

  // Module body: json, os, threading, time, uuid; the logging module; Textifier.
  for (const char *name : {"json", "os", "threading", "time", "uuid"}) m.attr(name) = kv::import(name);
  g_time_module = m.attr("time");
  g_runs = kv::Ref(nb::dict());
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("Textifier") = kv::import_attr("korvantis.utils.textifier", "Textifier");
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  bind_record_roads(m);
#ifdef KV_HAVE_GETRANDOM
  pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });
#endif

  nb::class_<Run>(m, "_Run").def(nb::init<>());
  g_run_type = kv::Ref(m.attr("_Run"));
  nb::delattr(m, "_Run");  // an implementation detail, not a module name

  nb::dict ns;
  ns["__doc__"] = nb::str(kDoc);
  // Seconds a publish request may take before it counts as a failed send; set
  // it on the class or on one publisher.
  ns["publish_timeout_s"] = nb::float_(5.0);
  auto text = [](const char *name, const char *type) {
    nb::dict d;
    d[name] = nb::str(type);  // stored as text, unevaluated
    return d;
  };
  nb::object unknown = nb::str("unknown"), sixty = nb::int_(60);
  ns["__init__"] = kv::python_method(
      m, "Recordfeed", "__init__",
      kv::instance_fn("__init__", &init, nb::arg("is_enabled").none() = true,
                      nb::arg("sim_id").none() = "unknown"),
      {{"is_enabled", Py_True}, {"sim_id", unknown}}, text("is_enabled", "bool"));
  ns["set_enabled"] = kv::python_method(
      m, "Recordfeed", "set_enabled",
      kv::instance_fn("set_enabled", &set_enabled, nb::arg("is_enabled").none()),
      {{"is_enabled"}}, text("is_enabled", "bool"));
  ns["_enable"] =
      kv::python_method(m, "Recordfeed", "_enable", kv::instance_fn("_enable", &enable), {});
  ns["_disable"] =
      kv::python_method(m, "Recordfeed", "_disable", kv::instance_fn("_disable", &disable), {});
  // The bindings of the two thread targets are plain bound methods (two
  // bindings of one method compare equal).
  ns["_log_stats"] = kv::python_method(
      m, "Recordfeed", "_log_stats",
      kv::instance_fn("_log_stats", &log_stats, nb::arg("interval_s").none() = 60),
      {{"interval_s", sixty}});
  ns["_process_batch"] = kv::python_method(
      m, "Recordfeed", "_process_batch", kv::instance_fn("_process_batch", &process_batch), {});
  ns["_process_batch_items"] = kv::python_method(
      m, "Recordfeed", "_process_batch_items",
      kv::instance_fn("_process_batch_items", &process_batch_items, nb::arg("items").none()),
      {{"items"}}, text("items", "list"));
  ns["add_item"] =
      kv::python_method(m, "Recordfeed", "add_item",
                        kv::instance_fn("add_item", &add_item, nb::arg("item").none()), {{"item"}});

  kv::make_plain_class(m, "Recordfeed", ns);
}
