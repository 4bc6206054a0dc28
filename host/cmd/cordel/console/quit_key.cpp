/*
 * Ends the program in a fixed order, the terminal restored and the wire closed before the quit
 * line is written and the process exits.
 */
#include "console/quit_key.h"

#include "link/active_wire.h"
#include "core/exit.h"
#include "base/terminal.h"

void QuitWithKey(const std::function<void(std::string_view)>& write) {
  // Unless another ending came first.
  core::ClaimEnd(core::Ender::Other);
  core::BeginEnding();
  RestoreSttyState();
  CloseActiveWire();
  static constexpr std::string_view bye = "\r\n[cordel: quit with ^]]\r\n";
  if (write) write(bye);
  else core::WriteAll(1, bye.data(), bye.size());
  core::Exit(0);
}
