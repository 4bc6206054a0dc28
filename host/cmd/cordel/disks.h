// Virtual floppy disks.
#pragma once

#include <string>

// Opens the images named in the disks option value; any failure is fatal.
void OpenDisks(const std::string& value);
