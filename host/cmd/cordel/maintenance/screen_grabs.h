// Screen grabs: the text screen as text, PMODE and HSCREEN screens as PNG.
#pragma once

#include <string>

void RunJustGetText(const std::string& args);
void RunJustGetPmode(const std::string& args);
void RunJustGetHscreen(const std::string& args);
