// What zarnself asks of the user, behind one interface so that tests and the
// probe replace it: the grid's questions plus the error box, the sign-in
// dialog, opening a web address and the request to end the run.
#pragma once

#include <string>

#include "gridwidget/grid_ui.h"

namespace zarn {

struct TSignInRequest {
  std::string user;      // shown, then the name typed
  std::string warning;   // the warning row's text; "" hides it
  std::string password;  // typed; the caller wipes it after use
};

class ISelfUI : public ISOGridUI {
 public:
  // The platform's error box with one button Close; the text shows as plain text.
  virtual void ShowErrorBox(const std::string& text) = 0;
  // The modal sign-in dialog: true for OK, false for Cancel or Close.
  virtual bool SignIn(TSignInRequest& request) = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  // Asks the event loop to end with the status (0: closed by the user, 1: a
  // reported failure); the first request's status stays.
  virtual void RequestTerminate(int exitCode) = 0;
  virtual bool Terminating() const = 0;
};

}  // namespace zarn
