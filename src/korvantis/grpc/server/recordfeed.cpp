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
//
// The two loops, the send and every operation that starts, stops or waits for
// the threads are Python code compiled at init (kv::python_code): those
// threads sleep, wait and send, and may be daemon threads (they take the
// daemon status of the enabling thread), so no C++ frame may be under them.
// What one enable shares with its two threads (the stop request and whether a
// send failed) hangs on those threads, not on the publisher; one exit
// callback per process stops every running publisher before threading joins
// its threads at shutdown. `add_item`, the hand-over on the caller's thread,
// is C++.
#include "kv.h"
#include "protojson.h"

#include <cerrno>
#include <cmath>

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

kv::ModuleAttrs global;  // this module's globals, its attributes read at call time
kv::Ref s_json, s_dumps, s_uuid, s_uuid4, s_Textifier, s_append;
kv::Ref a_is_enabled, a_batch, a_items_processed;
kv::Ref k_entry_id, k_event, k_content_type, k_app_json;
kv::Ref kw_cls;
kv::Ref g_one;

// The statistics period in seconds, refused as the interpreter's sleep
// refuses it.
double period_seconds(nb::handle interval_s) {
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
  return seconds;
}

void check_items(nb::handle items) { kv::check_exact(items, &PyList_Type, "items"); }

const char *const kLifecycleSource = R"py(
def _make(check_items, period_seconds, time_module, Event, enumerate_threads):
    RUN = '_recordfeed_run'  # the attribute of both threads of one enable
    hook = []  # the exit callback, registered once per process

    class Run:
        __slots__ = ('stop', 'failed', 'watch_main')

        def __init__(self):
            self.stop = Event()  # set by a disable, a new enable or the shutdown
            self.failed = False
            # Where threading has no hook that runs before it joins threads at
            # shutdown (before Python 3.9), the loops watch the main thread.
            self.watch_main = False

    def run_of(self):
        # The Run of the latest enable, None once disabled.
        return getattr(getattr(self, 'thread', None), RUN, None)

    def stop_all():
        for thread in enumerate_threads():
            run = getattr(thread, RUN, None)
            if run is not None:
                run.stop.set()

    def threads(self):
        return getattr(self, 'thread', None), getattr(self, 'thread_log', None)

    def join_threads(self):
        # Never waits for the thread that runs this.
        current = threading.current_thread()
        for thread in threads(self):
            if thread is not None and thread is not current and thread.is_alive():
                thread.join()

    def running(self, run):
        if run is not None:
            if run.stop.is_set():
                return False
            if run.watch_main and not threading.main_thread().is_alive():
                return False
        return bool(self.is_enabled)

    def wait_period(run, seconds):
        # One statistics period: true when the loop must end before its line.
        if not run.watch_main:
            return run.stop.wait(None if seconds > 1e9 else seconds)
        while seconds > 0:
            step = seconds if seconds < 0.5 else 0.5
            if run.stop.wait(step) or not threading.main_thread().is_alive():
                return True
            seconds -= step
        return run.stop.is_set()

    def flush(self):
        self._time_start = time.time()
        # Take the pending list and put a new one in its place in one step:
        # entries appended during the send go into the next batch.
        items = self._batch
        self._batch = []
        self._process_batch_items(items)
        self._batch_last_processed = time.time()
        self._time_end = time.time()
        self._time_processing_total = (self._time_processing_total
                                       + (self._time_end - self._time_start))

    def send_failed(self, error):
        logger.log('Error sending batch to historian: ' + str(error), ['historian'])
        logger.log('disabling the recordfeed for future run', ['historian'])
        run = run_of(self)
        if run is not None:
            run.failed = True
        self.set_enabled(False)

    def __init__(self, is_enabled: 'bool' = True, sim_id='unknown'):
        self.sim_id = sim_id
        get = os.environ.get
        self.pubsub_dapr_name = get('KORVANTIS_PUBSUB_DAPR_NAME', 'pubsub-historian')
        self.pubsub_topic_name = get('KORVANTIS_PUBSUB_TOPIC_NAME', 'events')
        # The sidecar's HTTP port, as its own SDKs take it; unset or empty: 3500.
        port = get('DAPR_HTTP_PORT', None)
        self.dapr_http_port = '3500' if port is None or not port else port
        self.is_enabled = is_enabled
        if is_enabled:
            self._enable()

    def set_enabled(self, is_enabled: 'bool'):
        self.is_enabled = is_enabled
        if is_enabled:
            self._enable()
        else:
            self._disable()

    def _enable(self):
        logger.log('Enabling recordfeed', [self.sim_id])
        self._batch = []
        self._items_processed = 0
        self._time_processing_total = 0
        # Enabling a running publisher replaces its threads: one flush thread
        # and one statistics thread per publisher at most.
        old = run_of(self)
        if old is not None:
            old.stop.set()
            join_threads(self)
        run = Run()
        # Stop the threads before threading joins non-daemon threads at
        # shutdown; otherwise a process that enabled publishing could never exit.
        if not hook:
            if hasattr(threading, '_register_atexit'):
                threading._register_atexit(stop_all)
                hook.append(stop_all)
            else:
                run.watch_main = True
        thread = threading.Thread(target=self._process_batch)
        setattr(thread, RUN, run)
        self.thread = thread
        thread.start()
        thread_log = threading.Thread(target=self._log_stats)
        setattr(thread_log, RUN, run)
        self.thread_log = thread_log
        thread_log.start()

    def _disable(self):
        logger.log('Disabling recordfeed', [self.sim_id])
        run = run_of(self)
        if run is not None:
            run.stop.set()
        join_threads(self)
        for thread in threads(self):
            if run is not None and getattr(thread, RUN, None) is run:
                delattr(thread, RUN)

    def _log_stats(self, interval_s=60):
        run = run_of(self)
        while running(self, run):
            self._time_processing_total = 0
            # While `time` is the module bound at init, the period is a wait
            # that a disable or the shutdown cuts short.
            if run is not None and time is time_module:
                if wait_period(run, period_seconds(interval_s)):
                    break
            else:
                time.sleep(interval_s)
            count = self._items_processed
            total = self._time_processing_total
            sim_id = self.sim_id
            logger.log('Added ' + str(count) + ' items in the last ' + str(interval_s)
                       + ' seconds (overhead time: ' + str(total) + ')', [sim_id])
            if total >= interval_s:
                logger.log('Overhead time is greater than the interval (' + str(interval_s)
                           + '), consider increasing the interval_s, disk_io or number of '
                           'workers.', [sim_id])
            self._items_processed = 0

    def _process_batch(self):
        run = run_of(self)
        self._batch_last_processed = time.time()
        while running(self, run):
            if len(self._batch) > 100 or time.time() - self._batch_last_processed > 1:
                flush(self)
            time.sleep(0.01)
        # Stopped by a disable or at shutdown: what is pending goes out once.
        # After a failed send nothing more is sent.
        if run is not None and not run.failed and len(self._batch) > 0:
            flush(self)

    def _process_batch_items(self, items: 'list'):
        check_items(items)
        # A client library that cannot be imported is a failed send like any other.
        try:
            import requests
        except Exception as error:
            send_failed(self, error)
            return
        if not items:
            return
        base_url = ('http://127.0.0.1:' + str(self.dapr_http_port)
                    + '/v1.0-alpha1/publish/bulk/{}/{}')
        try:
            url = base_url.format(self.pubsub_dapr_name, self.pubsub_topic_name)
            requests.post(url, json=items, timeout=self.publish_timeout_s)
        except Exception as error:
            send_failed(self, error)

    operations = {}
    for fn in (__init__, set_enabled, _enable, _disable, _log_stats, _process_batch,
               _process_batch_items):
        fn.__qualname__ = 'Recordfeed.' + fn.__name__
        operations[fn.__name__] = fn
    return operations
)py";

// ------------------------------------------------------------------ the record text
//
// The record text is `json.dumps(item, cls=Textifier)`, and a message in the
// record becomes MessageToJson's text through `Textifier.default`. While every
// global on that road is still what it was at init, a record made of texts and
// messages of the version-1 API is written natively (kv::protojson), to the
// same text; anything else takes the road itself. Likewise the entry's id: a
// version-4 UUID drawn from the system's random source as `uuid.uuid4` does,
// while `uuid.uuid4` and the `os.urandom` it calls are the originals.

// Checked on every record, so each check remembers when it last held: a dict
// that keeps its version (a class that keeps its version tag) still holds
// what it held then. Read and written under the GIL only.
struct Original {
  kv::Ref dict, name, value;  // dict[name] is value
  mutable kv::GlobalSlot slot;  // dict[name], remembered while the dict is unchanged
  bool holds() const {
    try {
      return slot.find(dict.h(), name.h()).ptr() == value.ptr();
    } catch (nb::python_error &) {
      return false;  // a lookup that raises: the road itself meets it
    }
  }
};
std::vector<Original> g_record_road, g_uuid_road;
kv::Ref g_textifier;                        // the Textifier class bound at init
std::vector<std::pair<kv::Ref, kv::Ref>> g_textifier_ops;  // (name, what the class gave)
unsigned int g_textifier_tag = 0;  // Textifier's version tag when its ops last held
bool g_textifier_held = false;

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
                   original(textifier, "numpy"), original(textifier, "MessageToJson"),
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

// Whether Textifier's version tag still vouches for its ops: the interpreter
// replaces the tag whenever the class or one of its bases changes and never
// reuses one. Only for a class whose metaclass is `type` itself, where an
// attribute of the class is what its MRO holds.
bool textifier_tag_valid(PyTypeObject *tp) {
  return Py_TYPE(tp) == &PyType_Type && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool record_road_holds() {
  if (!road_holds(g_record_road)) return false;
  PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(g_textifier.ptr());
  if (g_textifier_held && textifier_tag_valid(tp) && tp->tp_version_tag == g_textifier_tag)
    return true;
  g_textifier_held = false;
  // The tag before the lookups, as a dict's version is read before its
  // lookup: a class changed meanwhile has another tag by the next check.
  bool tagged = textifier_tag_valid(tp);
  unsigned int tag = tp->tp_version_tag;
  for (const auto &op : g_textifier_ops) {
    PyObject *v = PyObject_GetAttr(g_textifier.ptr(), op.first.ptr());
    if (!v) {
      PyErr_Clear();
      return false;
    }
    Py_DECREF(v);  // compared by identity only
    if (v != op.second.ptr()) return false;
  }
  // An untagged class gets its tag from these lookups: remembered from the
  // next check on.
  if (tagged) {
    g_textifier_tag = tag;
    g_textifier_held = true;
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
  PyObject *record = item.ptr();
  if (!PyDict_CheckExact(record)) return {};
  const kv::protojson::Schema *api = nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(record, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return {};
    if (!PyUnicode_CheckExact(value)) {
      if (!api && !(api = schema())) return {};
      if (!api->covers(value)) return {};
    }
  }
  // Written in a second pass, each value held while it is written; a record
  // changed meanwhile (by a replaced method of a message) is checked again.
  kv::protojson::Writer w;
  try {
    w.put('{');
    pos = 0;
    bool first = true;
    while (PyDict_Next(record, &pos, &key, &value)) {
      if (!first) w.put(", ", 2);
      first = false;
      if (!PyUnicode_CheckExact(key)) throw kv::protojson::Unsupported();
      w.string(key);
      w.put(": ", 2);
      if (PyUnicode_CheckExact(value)) {
        w.string(value);
      } else {
        // The message's JSON text, as a JSON string.
        if (!api) throw kv::protojson::Unsupported();
        nb::object message = nb::borrow(value);
        w.quote();
        w.set_level(1);
        api->message(w, message.ptr());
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
  nb::object entry = kv::steal_or_throw(PyDict_New());
  if (PyDict_SetItem(entry.ptr(), k_entry_id.ptr(), entry_id.ptr()) != 0 ||
      PyDict_SetItem(entry.ptr(), k_event.ptr(), event.ptr()) != 0 ||
      PyDict_SetItem(entry.ptr(), k_content_type.ptr(), k_app_json.ptr()) != 0)
    throw nb::python_error();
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
  KV_NAME(s_json, "json");
  KV_NAME(s_dumps, "dumps");
  KV_NAME(s_uuid, "uuid");
  KV_NAME(s_uuid4, "uuid4");
  KV_NAME(s_Textifier, "Textifier");
  KV_NAME(s_append, "append");
  KV_NAME(a_is_enabled, "is_enabled");
  KV_NAME(a_batch, "_batch");
  KV_NAME(a_items_processed, "_items_processed");
  KV_NAME(k_entry_id, "entryId");
  KV_NAME(k_event, "event");
  KV_NAME(k_content_type, "contentType");
  KV_NAME(k_app_json, "application/json");
#undef KV_NAME
  kw_cls = kv::names({"cls"});
  g_one = kv::Ref(nb::int_(1));

  // Module body: json, os, threading, time, uuid; the logging module; Textifier.
  for (const char *name : {"json", "os", "threading", "time", "uuid"}) m.attr(name) = kv::import(name);
  nb::object logger_util = kv::import("korvantis.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("Textifier") = kv::import_attr("korvantis.utils.textifier", "Textifier");
  m.attr("logger") = kv::call(logger_util.attr("get_logger"), {m.attr("__name__")});
  bind_record_roads(m);
#ifdef KV_HAVE_GETRANDOM
  pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });
#endif

  nb::object threading = m.attr("threading");
  nb::object operations = kv::python_code(
      m, kLifecycleSource,
      {kv::method(kv::native_fn(&check_items, nb::arg("items").none())),
       kv::method(kv::native_fn(&period_seconds, nb::arg("interval_s").none())),
       m.attr("time"), threading.attr("Event"), threading.attr("enumerate")});

  nb::dict ns;
  ns["__doc__"] = nb::str(kDoc);
  // Seconds a publish request may take before it counts as a failed send; set
  // it on the class or on one publisher.
  ns["publish_timeout_s"] = nb::float_(5.0);
  for (const char *name : {"__init__", "set_enabled", "_enable", "_disable", "_log_stats",
                           "_process_batch", "_process_batch_items"})
    ns[name] = operations[name];
  ns["add_item"] =
      kv::python_method(m, "Recordfeed", "add_item",
                        kv::instance_fn("add_item", &add_item, nb::arg("item").none()), {{"item"}});

  kv::make_plain_class(m, "Recordfeed", ns);
  kv::document(
      m, "Recordfeed", kDoc,
      {{"set_enabled",
        "Turn publishing on or off and return None. A true `is_enabled` starts it afresh: an\n"
        "empty pending list, zeroed counters and a new flush thread and statistics thread (those\n"
        "of a running publisher are stopped first). A false one stops both threads and waits\n"
        "for them (never for the calling thread); the entries pending then go out in one last\n"
        "batch unless a send has failed."},
       {"add_item",
        "Hand over one historian record (a dict) and return None: while enabled, it becomes a\n"
        "bulk-publish entry at once, on the calling thread (a new `entryId`, the record as JSON\n"
        "text through `Textifier`, \"application/json\"), appended to the pending list; while\n"
        "disabled it is dropped. An error while encoding the record reaches the caller, and\n"
        "nothing is queued."}});
}
