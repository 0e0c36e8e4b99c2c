// The last word on an exception that escaped a spawned task.
#pragma once

#include <exception>
#include <string_view>

namespace quorvel::base {

// Tasks report their failures through results, so an exception that reaches
// a task's completion is a bug of the task: it is written on standard error
// as "<who>: <what>" and the program goes on (the connection or request the
// task served is gone with it). A null pointer is a task that ended well.
void reportException(std::exception_ptr e, std::string_view who);

// A completion handler for co_spawn that does the above; `who` must outlive
// the task (a string literal).
inline auto exceptionReporter(std::string_view who) {
  return [who](std::exception_ptr e) { reportException(e, who); };
}

}  // namespace quorvel::base
