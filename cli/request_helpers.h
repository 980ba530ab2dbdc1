// Pieces the raw request words and the host words share: the reply fields of the
// result document, header lines from an option, and the one-origin rule for
// addresses given to the server connection.
#pragma once

#include <string>

#include "cli/zarnget.h"

namespace zarn {

struct THttpResponse;

// The first non-empty text, or "".
std::string FirstNotEmpty(std::initializer_list<std::string> texts);

// Lines separated by CR LF or LF, empty ones dropped, joined with CR LF.
std::string HeaderLines(const std::string& text);

// 400-499 and 666: a refused request.
bool IsRefusedStatus(int status);

// http_status, content_length, headers, last_modified, action and result.
void FillReplyFields(Json& doc, const THttpResponse& response, const std::string& action);

// The server-relative form of a relative or absolute address. Raises "Bad URL: %"
// for an address of another scheme, host or port, or outside the server's path,
// so the session's credentials never go anywhere else.
std::string ServerRelativeAction(IZarnServer& server, const std::string& address);

}  // namespace zarn
