/*
 * Runs a stored function on a Win32 thread. State owns both the function and the thread handle,
 * and the new thread gets a pointer to it, so the destructor joins before State is freed.
 */
#include "platform/thread_start.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace zarn::platform {

struct SizedThread::State {
  HANDLE thread = nullptr;
  std::function<void()> body;
};

SizedThread::SizedThread() : state_(std::make_unique<State>()) {}

SizedThread::~SizedThread() { Join(); }

int SizedThread::Start(std::function<void()> body, size_t stackBytes) {
  state_->body = std::move(body);
  // With the reservation flag stackBytes is the address space reserved; without it, it would be
  // the memory committed at the start.
  state_->thread = CreateThread(
      nullptr, stackBytes,
      [](LPVOID self) -> DWORD {
        static_cast<State*>(self)->body();
        return 0;
      },
      state_.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  return state_->thread ? 0 : static_cast<int>(GetLastError());
}

void SizedThread::Join() {
  if (!state_->thread) return;
  WaitForSingleObject(state_->thread, INFINITE);
  CloseHandle(state_->thread);
  // Cleared so that a second Join, such as the destructor's, does not use the closed handle.
  state_->thread = nullptr;
}

void SetCurrentThreadName(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Present from Windows 10 1607; older systems keep unnamed threads.
  auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn) fn(GetCurrentThread(), Widen(name).c_str());
}

}  // namespace zarn::platform
