#include "pinpad/operations.h"
#include "pinpad/protocol.h"

namespace dravoskpin {

using namespace protocol;

int32_t readPinWith(Device *record, char *buffer, Clock clock) {
  if (record == nullptr || record->portOps == nullptr || buffer == nullptr) {
    return -1;
  }
  const PortOps &ops = *record->portOps;
  void *const port = record->port;

  if (ops.open(port, kOpenMode) < 0) {
    return -1;
  }
  ops.write(port, kEntryCommand, length(kEntryCommand));
  ops.flush(port);

  // The window opens once the command is out, and is tested before every
  // read, the first one included.
  const int64_t start = clock.millis(clock.context);
  int32_t count = 0;
  while (clock.millis(clock.context) - start < kEntryMillis) {
    uint8_t cell = 0;
    // Anything but exactly one byte, 0 or an oversized count included, is
    // no byte: the cell's content is not trusted then.
    if (ops.read(port, &cell, 1, kPollTimeout) != 1) {
      continue;
    }
    switch (classify(cell)) {
      case PinByte::Ignore:
        break;
      case PinByte::Clear:
        count = 0;
        break;
      case PinByte::End:
        buffer[count] = '\0';
        ops.close(port);
        return count;
      case PinByte::Character:
        if (count < kPinMax) {
          buffer[count++] = static_cast<char>(cell);
        }
        break;
    }
  }
  buffer[count] = '\0';
  ops.close(port);
  return -1;
}

}  // namespace dravoskpin

extern "C" int32_t readPin(Device *record, char *buffer) {
  return dravoskpin::readPinWith(record, buffer, dravoskpin::monotonicClock());
}
