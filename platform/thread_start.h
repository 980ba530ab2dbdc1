// A thread with a chosen stack size (std::thread cannot set one), and thread names.
// Everything else about threads uses <thread> and <mutex> directly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zarn::platform {

class SizedThread {
 public:
  SizedThread();
  ~SizedThread();  // joins a thread that was started and not joined
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  // Starts body on a new thread with stackBytes of stack; 0 on success, else the
  // system's error number.
  int Start(std::function<void()> body, size_t stackBytes);
  void Join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Names the calling thread for debuggers (cut to what the system keeps).
void SetCurrentThreadName(const std::string& name);

}  // namespace zarn::platform
