/*
 * Keeps the address the console serves on as one bind-and-port pair behind a reader-writer lock,
 * so a reader gets both values from the same update.
 */
#include "web/web_config.h"

#include "base/options.h"
#include "core/strings.h"

std::shared_mutex webInfoMu;
std::string activeWebBind;
int activeWebPort = 0;

const std::chrono::system_clock::time_point StartupTime = std::chrono::system_clock::now();

void setActiveWebAddr(const std::string& bind, int port) {
  std::unique_lock<std::shared_mutex> l(webInfoMu);
  activeWebBind = bind;
  activeWebPort = port;
}

std::pair<std::string, int> getActiveWebAddr() {
  std::shared_lock<std::shared_mutex> l(webInfoMu);
  return {activeWebBind, activeWebPort};
}

// The emptiness test follows the trim, so a Session of blanks falls back to the option.
std::string sessionName(const WebConsoleConfig& config) {
  std::string s = core::Trim(config.Session);
  if (!s.empty()) return s;
  return core::Trim(SESSION);
}
