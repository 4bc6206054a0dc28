#include "core/exit.h"
#include "core/task.h"
#include "session/startup.h"

int main(int argc, char** argv) {
  core::Exit(core::CatchUnhandled("main", [&] { return Startup(argc, argv); }));
}
