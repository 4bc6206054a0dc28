/*
 * Each mode here returns at once with its arguments unread, and nothing is sent, printed or ended.
 */
#include "just_modes.h"

void RunJustPing(uint32_t value) {}
void RunJustAction(const std::string& verb) {}
void RunJustRestart(uint32_t bootMode, bool shouldExit) {}
void RunBootPak(const std::string& path, const std::vector<std::string>& args, int flags, bool shouldExit) {}
void RunJustGetLabel() {}
void RunJustSetLabel(const std::string& label) {}
