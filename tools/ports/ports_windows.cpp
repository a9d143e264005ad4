// SPDX-License-Identifier: MIT
// The ports as Windows knows them (SetupAPI): the present devices of the
// Ports class that have a COM port's name, their friendly names, their
// hardware ids (a USB adapter's VID and PID), the serial number where the
// instance id carries one, and an FTDI driver's latency timer from the
// device's registry key. Who may open a port and who holds it Windows does
// not tell a program: those stay empty here.
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ports.h"
#include "windows_text.h"

namespace pinpad {
namespace ports {
namespace {

constexpr size_t kMaxText = 256;

// The Ports (COM and LPT) device class, {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// What Windows says, as the library keeps it: printable ASCII, each other
// byte a '?', cut.
std::string safe(const std::wstring &text) {
  std::string kept;
  for (wchar_t c : text) {
    if (kept.size() == kMaxText || c == L'\0') break;
    kept += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '?';
  }
  return kept;
}

// A registry property of the device as text; a multi-string's first
// string. "" where the device has none.
std::wstring property(HDEVINFO set, SP_DEVINFO_DATA &info, DWORD which) {
  wchar_t buffer[1024];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &info, which, &type, reinterpret_cast<BYTE *>(buffer),
                                         sizeof buffer - 2 * sizeof(wchar_t), nullptr)) {
    return L"";
  }
  if (type != REG_SZ && type != REG_MULTI_SZ) return L"";
  buffer[1023] = L'\0';
  return buffer;
}

std::wstring instanceId(HDEVINFO set, SP_DEVINFO_DATA &info) {
  wchar_t buffer[512];
  if (!SetupDiGetDeviceInstanceIdW(set, &info, buffer, 511, nullptr)) return L"";
  buffer[511] = L'\0';
  return buffer;
}

// "USB\VID_0403&PID_6001&REV_0600" and FTDI's "FTDIBUS\VID_0403+PID_6001+...":
// the four hex digits after `key`, lower-case; "" without them.
std::string hexAfter(const std::wstring &id, const wchar_t *key) {
  std::wstring upper = id;
  for (wchar_t &c : upper) c = static_cast<wchar_t>(towupper(c));
  const size_t at = upper.find(key);
  if (at == std::wstring::npos || at + wcslen(key) + 4 > upper.size()) return "";
  std::string hex;
  for (size_t i = at + wcslen(key); i < at + wcslen(key) + 4; ++i) {
    const wchar_t c = upper[i];
    if (c >= L'0' && c <= L'9') {
      hex += static_cast<char>(c);
    } else if (c >= L'A' && c <= L'F') {
      hex += static_cast<char>(c - L'A' + 'a');
    } else {
      return "";
    }
  }
  return hex;
}

// The serial number of "USB\VID_0403&PID_6001\A12345": Windows makes an
// id of its own, with '&' in it, for an adapter that has none.
std::string serialOf(const std::wstring &instance) {
  if (instance.compare(0, 4, L"USB\\") != 0) return "";
  const size_t last = instance.rfind(L'\\');
  if (last == std::wstring::npos || last < 4) return "";
  const std::wstring tail = instance.substr(last + 1);
  if (tail.empty() || tail.find(L'&') != std::wstring::npos) return "";
  return safe(tail);
}

// The device's own registry key: its COM name (PortName) and, for an FTDI
// driver, LatencyTimer.
void fromRegistry(HDEVINFO set, SP_DEVINFO_DATA &info, Port &port) {
  HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return;
  wchar_t name[64];
  DWORD type = 0, size = sizeof name - sizeof(wchar_t);
  if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    name[size / sizeof(wchar_t) < 63 ? size / sizeof(wchar_t) : 63] = L'\0';
    port.device = safe(name);
  }
  DWORD latency = 0;
  size = sizeof latency;
  if (RegQueryValueExW(key, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE *>(&latency),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && latency <= 255) {
    port.latencyTimerMs = static_cast<int>(latency);
  }
  RegCloseKey(key);
}

bool comName(const std::string &name) {
  if (name.size() < 4 || name.size() > 8) return false;
  if (!((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm'))) {
    return false;
  }
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned long comNumber(const std::string &name) { return std::stoul(name.substr(3)); }

}  // namespace

Status listPorts(std::vector<Port> &ports, bool *cut) {
  ports.clear();
  if (cut != nullptr) *cut = false;
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    return Status::failed("cannot ask Windows for the serial ports: " +
                          systemMessage(GetLastError()));
  }
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, i, &info)) break;
    if (ports.size() == kMostPorts) {
      if (cut != nullptr) *cut = true;
      break;
    }
    Port port;
    fromRegistry(set, info, port);
    if (!comName(port.device)) continue;  // a printer's LPT port, or no name
    port.description = safe(property(set, info, SPDRP_FRIENDLYNAME));
    port.maker = safe(property(set, info, SPDRP_MFG));
    port.driver = safe(property(set, info, SPDRP_SERVICE));
    const std::wstring hardware = property(set, info, SPDRP_HARDWAREID);
    const std::wstring instance = instanceId(set, info);
    port.vid = hexAfter(hardware, L"VID_");
    port.pid = hexAfter(hardware, L"PID_");
    if (!port.vid.empty() && !port.pid.empty()) {
      port.kind = Kind::Usb;
      port.serial = serialOf(instance);
    } else if (hardware.find(L"PNP0501") != std::wstring::npos) {
      port.kind = Kind::BuiltIn;
    }
    ports.push_back(port);
  }
  SetupDiDestroyDeviceInfoList(set);
  std::sort(ports.begin(), ports.end(),
            [](const Port &a, const Port &b) { return comNumber(a.device) < comNumber(b.device); });
  return Status();
}

Status describePort(const std::string &device, Port &port) {
  port = Port();
  port.device = device;
  std::string name = device;
  if (name.compare(0, 4, "\\\\.\\") == 0) name = name.substr(4);
  std::vector<Port> all;
  const Status listed = listPorts(all);
  if (!listed) return listed;
  for (const Port &p : all) {
    if (comName(name) && comNumber(p.device) == comNumber(name)) {
      port = p;
      return Status();
    }
  }
  return Status::failed(device + " is not there: Windows lists no such serial port");
}

Access accessOf(const std::string &) { return Access(); }
std::vector<Holder> holdersOf(const std::string &) { return {}; }
Services servicesNow() { return Services(); }

}  // namespace ports
}  // namespace pinpad
