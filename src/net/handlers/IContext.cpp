/*
 * Builds a handler's log line in a string stream, then writes it at the given level.
 */
#include "net/handlers/IContext.h"

#include <sstream>

#include "p2p/uv/UvLog.h"

namespace net {

void IContext::log(const char* level, const std::function<void(std::ostream&)>& line) {
  std::ostringstream text;
  line(text);
  UV_LOG(level) << text.str();
}

}  // namespace net
