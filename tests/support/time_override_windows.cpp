// SPDX-License-Identifier: MIT
// Drives a loaded DLL's clocks: its import table entries for the system's
// clock functions are pointed at the test's own, which tell the installed
// fake Time, or the real time when none is installed.
#include <windows.h>

#include <cstring>

#include "support/time_override.h"

namespace fake {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDifference = 116444736000000000ULL;

ULONGLONG WINAPI fakeTickCount64() {
  Time *time = readMonotonic();
  // This goes through the program's own import, which attachClocks leaves alone when given another
  // module, so the call does not come back here.
  if (time == nullptr) return GetTickCount64();
  return static_cast<ULONGLONG>(time->monotonicMs);
}

VOID WINAPI fakeSystemTime(FILETIME *out) {
  Time *time = readCalendar();
  if (time == nullptr) {
    GetSystemTimeAsFileTime(out);
    return;
  }
  // From seconds since 1970 to 100 ns units since 1601: calendarS 1 gives 10000000 +
  // 116444736000000000 = 116444736010000000, split below into two 32-bit halves.
  const ULONGLONG value = static_cast<ULONGLONG>(time->calendarS) * 10000000ULL + kEpochDifference;
  out->dwLowDateTime = static_cast<DWORD>(value);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

struct Replacement {
  const char *name;
  void *function;
};

const Replacement kReplacements[] = {
    {"GetTickCount64", reinterpret_cast<void *>(fakeTickCount64)},
    {"GetSystemTimeAsFileTime", reinterpret_cast<void *>(fakeSystemTime)},
    {"GetSystemTimePreciseAsFileTime", reinterpret_cast<void *>(fakeSystemTime)},
};

}  // namespace

// Walks the import table of the module as it lies in memory, each address in it an offset from the
// base. The names tell what a slot is for and the slots hold the addresses the module calls
// through, so both must advance together.
void attachClocks(void *module) {
  BYTE *base = static_cast<BYTE *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto *library =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    // Without the separate names nothing tells the slots apart, as the loader has overwritten them
    // with addresses.
    if (library->OriginalFirstThunk == 0) continue;
    auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + library->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char *name = reinterpret_cast<const char *>(
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name);
      for (const Replacement &r : kReplacements) {
        if (std::strcmp(name, r.name) != 0) continue;
        DWORD old;
        // Import slots may lie in read-only memory, so the page is made writable for the store and
        // then given its former protection back.
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(r.function);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      }
    }
  }
}

}  // namespace fake
