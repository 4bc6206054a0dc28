// Wires that are not serial devices: a child process, a TCP or a Unix socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "link/wire_stream.h"

// With an "exec:", "tcp://" or "unix://" prefix: handled is set and the
// stream or the error returned. Otherwise handled stays false.
core::Result<StreamPtr> openNonSerialWire(const std::string& name, bool& handled);

// What is wrong with a tcp:// or unix:// address that no wait can mend (no
// port, a port that cannot be, a host that cannot stand in one, a socket path
// too long or empty); nothing for any other name.
core::Error WireAddressProblem(const std::string& name);
// A tcp:// address's host (brackets dropped) and port, or what is wrong with it.
core::Result<std::pair<std::string, std::string>> SplitTcpAddress(const std::string& address);
// What is wrong with a tcp:// address's host that no wait mends (a blank;
// an "@", as a tcp:// address names no user; a colon outside an IPv6
// address, whose zone after a "%" may name an interface not there yet;
// an empty zone, or a name the kernel gives no interface; anything after "]"
// but the port), if anything. address has passed SplitTcpAddress.
core::Error TcpHostProblem(const std::string& address);
// What is wrong with a TCP port, a number or a service name, if anything.
core::Error TcpPortProblem(const std::string& port);
// What is wrong with a Unix socket path, if anything.
core::Error UnixPathProblem(const std::string& path);

// Splits an exec command line: blanks separate, quotes and backslashes as a
// shell would for plain words; no expansion of any kind.
core::Result<std::vector<std::string>> splitCommandArgs(const std::string& line);

// The absolute path of program: itself when it holds a slash, else the first
// match in an absolute PATH entry.
