// Set-up of a FujiNet ESP32-DevKitC hat: flash the ESP32, check the hat's
// link, give it the Wi-Fi network, wait for the connection, reach the web.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "maintenance/found_file.h"

void RunJustColdInitFujinetEsp32Devkitc(const std::string& ssidAndPass, bool explicitWire, const std::string& esp32Wire);

// The platform line when os/arch (lower-case system names) cannot run the set-up.
std::optional<std::string> hatPlatformRefusal(const std::string& os, const std::string& arch);

// Network name and pass phrase: the value split at its first ':'.
std::pair<std::string, std::string> splitSsidPass(const std::string& value);

struct FujinetAssets {
  std::string esptool;   // as found (relative to the working directory or absolute)
  std::string imageDir;
};
// Each candidate tool and image is walked: one missing then is as absent,
// one another user could change is passed over with a line, and what is
// taken was held, so its path names what was checked. The tool on PATH is
// the user's own choice, as a shell's.
core::Result<FujinetAssets> findFujinetContribAssets();
// The same from explicit inputs: the executable's directory, the home
// directory, FUJINET_FIRMWARE_DIR (empty when unset); passedOver hears of
// each candidate passed over.
core::Result<FujinetAssets> findFujinetContribAssetsIn(const std::optional<std::string>& exeDir,
                                                       const std::string& home, const std::string& firmwareDir,
                                                       const PassedOver& passedOver = {});

// esptool's arguments after the program name.
std::vector<std::string> esptoolArgs(const std::string& esp32Device, const std::string& imageDir);

// The Tcl line that gives the hat its network.
std::string fujinetWifiLine(const std::string& ssid, const std::string& pass);
// text with the pass phrase, raw or as escaped inside a Tcl word, shown as "***".
std::string redactPassPhrase(const std::string& text, const std::string& pass);
