// Engine log lines into Python's logging. The engine's threads hand each line
// to a bounded queue and return at once (they may hold engine locks, so they
// never wait for the interpreter); a Python thread takes the lines with the
// interpreter lock released while it waits, and passes them to the logger.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.h"
#include "logger.h"

namespace py = pybind11;

namespace vexo::bindings {

namespace {

struct QueuedLine {
  int level;
  int line;
  double created;  // seconds since the epoch, when the engine logged it
  std::string file, function, message;
};

class QueueSink : public LogSink {
 public:
  // Lines beyond this wait for the reader are dropped and counted: a flood of
  // log lines must not grow without bound while Python is busy.
  static constexpr size_t kMaxQueued = 20000;

  void line(int level, const char* file, int lineNo, const char* function, const char* message,
            size_t length) override {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return;
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    queue_.push_back({level, lineNo, now, file, function, std::string(message, length)});
    if (queue_.size() == 1) ready_.notify_one();
  }

  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }

  // Lines queued after close are dropped; what is queued can still be taken.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    ready_.notify_all();
  }

  // Waits up to timeoutMs for lines; returns them, the count dropped since the
  // last take, and whether the sink is still open.
  std::tuple<std::deque<QueuedLine>, uint64_t, bool> take(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                    [this] { return !queue_.empty() || !open_; });
    std::deque<QueuedLine> lines;
    lines.swap(queue_);
    const uint64_t dropped = std::exchange(dropped_, 0);
    return {std::move(lines), dropped, open_};
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueuedLine> queue_;  // guarded by mu_
  uint64_t dropped_ = 0;          // guarded by mu_
  bool open_ = false;             // guarded by mu_
};

// Process-lifetime: the engine may log from its threads until the process ends.
QueueSink& sink() {
  static QueueSink* s = new QueueSink();
  return *s;
}

py::str decoded(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

}  // namespace

void bindLogging(py::module_& m) {
  m.def(
      "_logSinkStart",
      [](int minLevel) {
        sink().open();
        setLogSink(&sink(), minLevel);
      },
      py::arg("minLevel"), "Sends engine log lines to the queue read by _logSinkTake instead of standard output.");
  m.def(
      "_logSinkStop",
      [] {
        setLogSink(nullptr);
        sink().close();
      },
      "Sends engine log lines to standard output again; wakes the reader.");
  m.def("_logSinkLevel", &setLogSinkLevel, py::arg("minLevel"),
        "Engine lines below this level are not queued.");
  m.def(
      "_logSinkTake",
      [](int64_t timeoutMs) {
        std::tuple<std::deque<QueuedLine>, uint64_t, bool> got;
        {
          py::gil_scoped_release unlocked;
          got = sink().take(timeoutMs);
        }
        py::list lines;
        for (const QueuedLine& l : std::get<0>(got)) {
          lines.append(py::make_tuple(l.level, decoded(l.file), l.line, decoded(l.function), decoded(l.message),
                                      l.created));
        }
        return py::make_tuple(lines, std::get<1>(got), std::get<2>(got));
      },
      py::arg("timeoutMs"),
      "Waits up to timeoutMs for engine log lines; returns (lines, dropped, open) where each line is\n"
      "(level, file, line, function, message, created).");
}

}  // namespace vexo::bindings
