#pragma once

#include <string>
#include <vector>

// The COM ports Windows lists for the serial devices present now ("COM3"), in the order of its
// list: the values under HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM. Empty when there are
// none or the list cannot be read.
std::vector<std::string> system_com_ports();
