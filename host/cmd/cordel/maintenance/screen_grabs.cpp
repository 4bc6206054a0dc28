#include "maintenance/screen_grabs.h"

void RunJustGetText(const std::string& args) {}
void RunJustGetPmode(const std::string& args) {}
void RunJustGetHscreen(const std::string& args) {}
