// Discovery of the serial ports present on this computer.
#pragma once

#include <string>
#include <vector>

namespace kv {

// Appends the serial ports found under `sysClassTty` (normally
// /sys/class/tty) to `list`, skipping names the list already holds (case
// ignored). Built-in UARTs ttySn appear as "COM<n+1>" and come first, in
// number order; other serial devices (ttyUSB, ttyACM, ...) follow under
// their device names in name order, or by their stable path in `byId`
// (normally /dev/serial/by-id) where one leads to them. A ttyS entry without
// a UART, and anything that is no device, is skipped.
void GetPortList(std::vector<std::string>& list, const std::string& sysClassTty = "/sys/class/tty",
                 const std::string& byId = "/dev/serial/by-id");

// How the RS232 tab shows a port: "COM1 (/dev/ttyS0)"; an adapter's stable
// path as its device and the adapter's name, "ttyUSB0 — FTDI FT232R USB UART
// A50285BI"; any other name as it is.
std::string portCaption(const std::string& portName);

// The port exists on this machine now (its device can be looked at).
bool portPresent(const std::string& portName);

}  // namespace kv
