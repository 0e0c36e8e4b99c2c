#include "app_persistence/instance_lock.h"

#include <charconv>
#include <utility>

namespace quorvel::app_persistence {

std::string formatInstanceInfo(const InstanceInfo& info) {
  std::string out = "pid=" + std::to_string(info.pid) + "\n";
  out += "mode=" + info.mode + "\n";
  out += "address=" + info.address + "\n";
  out += std::string("state=") + (info.stopping ? "stopping" : "running") + "\n";
  return out;
}

InstanceInfo parseInstanceInfo(const std::string& text) {
  InstanceInfo info;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "pid") {
      long pid = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (ec == std::errc() && p == value.data() + value.size() && pid > 0) info.pid = pid;
    } else if (key == "mode") {
      info.mode = value;
    } else if (key == "address") {
      info.address = value;
    } else if (key == "state") {
      info.stopping = value == "stopping";
    }
  }
  return info;
}

Status InstanceLock::describe(const std::string& mode, const std::string& address) {
  info_.mode = mode;
  info_.address = address;
  return write();
}

Status InstanceLock::markStopping() {
  info_.stopping = true;
  return write();
}

}  // namespace quorvel::app_persistence
