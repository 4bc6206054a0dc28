#include "services/preload.h"

void PreUploadArgs(const std::vector<std::string>& args, ToPico& toPico) {}
