// korvantis.hoststop: ends the simulator host at its stop deadline even while
// a thread holds the interpreter lock.
//
// The host stops on SIGTERM or SIGINT from Python code on its main thread,
// which needs the interpreter lock to notice the signal and its deadline. A
// simulator call inside one long C call that keeps the lock (a native binding
// that never releases it) holds that code back until the call returns. The
// interpreter's own C-level signal handler runs whatever holds the lock, and
// writes the signal's number to the descriptor given to
// `signal.set_wakeup_fd`: `arm` starts one native thread that reads the other
// end of that pipe and, past the deadline, ends the process by itself.
//
// The thread never touches a Python object or the interpreter lock, and
// everything it reads is plain data with no destructor (atomics, a leaked
// buffer), so the interpreter's exit and the C++ static destructors can run
// while it blocks. It blocks every signal, so that signals go to the threads
// the interpreter expects. Whoever ends the stop first claims it (one atomic
// exchange): the host's Python code claims it before it writes its last line
// or returns, the thread before it writes its own line and calls _exit(0).
#include "kv.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Who has taken the stop.
enum Claim : int { kOpen = 0, kCaller = 1, kWatch = 2 };

// Room before the line for the timestamp the thread writes there.
constexpr size_t kStampRoom = 64;
// The longest wait accepted (it keeps the deadline within 64-bit nanoseconds).
constexpr double kMaxWait = 1e9;

struct Watch {
  int fd;
  int64_t wait_ns;
  char *text;  // kStampRoom bytes, then the line and a newline; never freed
  size_t line_len;
};

std::atomic<bool> g_armed{false};
std::atomic<int> g_claim{kOpen};
std::atomic<int64_t> g_signal_ns{-1};  // the stop signal's arrival, CLOCK_MONOTONIC; -1: none
Watch g_watch;                          // written once, before the thread starts

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Block until one of the bytes read from the descriptor is SIGTERM's or
// SIGINT's number; false when nothing more can come (end of file, a closed
// or broken descriptor).
bool wait_for_stop_signal(int fd) {
  unsigned char bytes[64];
  for (;;) {
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (bytes[i] == SIGTERM || bytes[i] == SIGINT) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd ready{fd, POLLIN, 0};  // a non-blocking descriptor: wait for data
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
  }
}

// "YYYY-MM-DD HH:MM:SS,mmm " (local time), as the logger's lines begin, put
// right before the line; returns where the text to write starts.
char *stamp_line(const Watch &w) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t secs = now.tv_sec;
  tm local;
  char stamp[kStampRoom];
  size_t len = 0;
  if (localtime_r(&secs, &local)) {
    len = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    int more = snprintf(stamp + len, sizeof stamp - len, ",%03d ", (int)(now.tv_nsec / 1000000));
    len = more > 0 && len + more < sizeof stamp ? len + more : 0;
  }
  char *start = w.text + kStampRoom - len;
  memcpy(start, stamp, len);
  return start;
}

void write_all(int fd, const char *data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= (size_t)n;
  }
}

void *watch(void *) {
  const Watch &w = g_watch;
  if (!wait_for_stop_signal(w.fd)) return nullptr;
  int64_t arrived = monotonic_ns();
  g_signal_ns.store(arrived);
  int64_t deadline = arrived + w.wait_ns;
  timespec until{(time_t)(deadline / 1000000000), (long)(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  int open = kOpen;
  if (!g_claim.compare_exchange_strong(open, kWatch)) return nullptr;  // the caller's stop
  if (w.line_len) {
    char *start = stamp_line(w);
    write_all(2, start, (size_t)(w.text + kStampRoom + w.line_len + 1 - start));
  }
  _exit(0);
}

[[noreturn]] void raise_type(PyObject *exc, const char *what, nb::handle value) {
  PyErr_Format(exc, "%s, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
  throw nb::python_error();
}

void arm(nb::handle fd_arg, nb::handle wait_arg, nb::handle line_arg) {
  if (!PyLong_Check(fd_arg.ptr()) || PyBool_Check(fd_arg.ptr()))
    raise_type(PyExc_TypeError, "fd must be an int", fd_arg);
  int overflow = 0;
  long fd = PyLong_AsLongAndOverflow(fd_arg.ptr(), &overflow);
  if (fd == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow || fd < 0 || fd > INT32_MAX) {
    if (overflow)
      PyErr_SetString(PyExc_ValueError,
                      "fd must be a file descriptor (an int >= 0), got an int too large");
    else
      PyErr_Format(PyExc_ValueError, "fd must be a file descriptor (an int >= 0), got %R",
                   fd_arg.ptr());
    throw nb::python_error();
  }
  if (PyBool_Check(wait_arg.ptr()) ||
      !(PyFloat_Check(wait_arg.ptr()) || PyLong_Check(wait_arg.ptr())))
    raise_type(PyExc_TypeError, "wait_s must be a number of seconds (an int or a float)",
               wait_arg);
  double wait_s = PyFloat_AsDouble(wait_arg.ptr());
  if (wait_s == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_SetString(PyExc_ValueError,
                    "wait_s must be a positive, finite number of seconds (at most 1e9), "
                    "got an int too large");
    throw nb::python_error();
  }
  if (!std::isfinite(wait_s) || wait_s <= 0 || wait_s > kMaxWait) {
    PyErr_Format(PyExc_ValueError,
                 "wait_s must be a positive, finite number of seconds (at most 1e9), got %R",
                 wait_arg.ptr());
    throw nb::python_error();
  }
  if (!PyUnicode_Check(line_arg.ptr())) raise_type(PyExc_TypeError, "line must be a str", line_arg);
  Py_ssize_t line_len = 0;
  const char *line = PyUnicode_AsUTF8AndSize(line_arg.ptr(), &line_len);
  if (!line) throw nb::python_error();
  if (fcntl((int)fd, F_GETFD) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }

  bool was_armed = false;
  if (!g_armed.compare_exchange_strong(was_armed, true)) {
    PyErr_SetString(PyExc_RuntimeError, "the stop watch is already armed (once per process)");
    throw nb::python_error();
  }
  char *text = (char *)malloc(kStampRoom + (size_t)line_len + 1);
  if (!text) {
    g_armed.store(false);
    throw std::bad_alloc();
  }
  memcpy(text + kStampRoom, line, (size_t)line_len);
  text[kStampRoom + line_len] = '\n';
  g_watch = Watch{(int)fd, (int64_t)std::llround(wait_s * 1e9), text, (size_t)line_len};

  // The thread starts with every signal blocked (it inherits this thread's mask).
  sigset_t all, before;
  sigfillset(&all);
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (!err) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    err = pthread_create(&thread, &attr, watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (err) {
    free(text);
    g_armed.store(false);
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
  }
}

bool claim() {
  int open = kOpen;
  return g_claim.compare_exchange_strong(open, kCaller) || open == kCaller;
}

nb::object signal_time() {
  int64_t ns = g_signal_ns.load();
  if (ns < 0) return nb::none();
  return nb::float_((double)ns / 1e9);
}

}  // namespace

KV_MODULE(KV_MODULE_NAME, m) {
  m.attr("arm") = kv::python_function(
      m, "arm",
      kv::native_fn(
          [](nb::handle fd, nb::handle wait_s, nb::handle line) { arm(fd, wait_s, line); },
          nb::name("arm"), nb::arg("fd").none(), nb::arg("wait_s").none(),
          nb::arg("line").none()),
      {{"fd"}, {"wait_s"}, {"line"}});
  m.attr("claim") = kv::python_function(
      m, "claim", kv::native_fn([]() { return claim(); }, nb::name("claim")), {});
  m.attr("signal_time") = kv::python_function(
      m, "signal_time", kv::native_fn([]() { return signal_time(); }, nb::name("signal_time")),
      {});
  kv::document_functions(
      m,
      {{"arm",
        "Start the stop watch: one native thread that reads `fd` (the read end of the pipe\n"
        "given to `signal.set_wakeup_fd`) and, when a byte there is SIGTERM's or SIGINT's\n"
        "number, waits until `wait_s` seconds after it arrived; then, unless `claim()` has\n"
        "been called meanwhile, it writes `line` to standard error (fd 2) behind a timestamp\n"
        "in the logger's format (\"YYYY-MM-DD HH:MM:SS,mmm \", local time) and with a newline\n"
        "(nothing when `line` is empty), and ends the process with `_exit(0)`: no exit\n"
        "handler runs and Python's own buffers are not flushed. It needs no interpreter\n"
        "lock. Other bytes are ignored; the thread ends when `fd` reaches end of file.\n"
        "`fd` is the watch's for the rest of the process: nothing else may read or close it.\n"
        "Once per process: a second call raises RuntimeError. Raises TypeError or ValueError\n"
        "for an `fd` that is not an int >= 0, a `wait_s` that is not a positive, finite\n"
        "number of seconds (at most 1e9) or a `line` that is not a str, and OSError for a\n"
        "descriptor that is not open. Returns None."},
       {"claim",
        "Take the stop: True when the caller has it (the stop watch will then never write\n"
        "or end the process; also before `arm`, and on every later call), False when the\n"
        "stop watch has taken it and is ending the process."},
       {"signal_time",
        "The time the stop watch read the first stop signal, on the clock of\n"
        "`time.monotonic()`; None before one arrives (or without `arm`)."}});
}
