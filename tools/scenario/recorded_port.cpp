// SPDX-License-Identifier: MIT
#include "recorded_port.h"

#include "clock.h"

namespace pinpad {
namespace {

// Bytes read closer together than this came as one burst from the pad.
constexpr int64_t kBurstGapMs = 3;

}  // namespace

// Groups the single bytes the module reads into bursts for the recorder, while the inner port does
// the actual work. A burst keeps the time of its first byte and is held until a longer gap, a read
// that returns anything but 1, a write, a close or the hangup ends it.
void RecordedPort::endBurst() {
  if (burst_.empty()) return;
  recorder_.fromPad(burstAtMs_, reinterpret_cast<const uint8_t *>(burst_.view().data()),
                    burst_.size());
  burst_.clear();
}

void RecordedPort::hungUp() {
  endBurst();
  recorder_.hungUp(nowMs());
}

int32_t RecordedPort::open(int32_t mode) {
  const int32_t result = inner_.open(innerPort_, mode);
  // A later opening continues the recording, since begin() would empty the file again.
  if (result >= 0 && !begun_) {
    recorder_.begin(by_);
    begun_ = true;
  }
  return result;
}

int32_t RecordedPort::close() {
  endBurst();
  return inner_.close(innerPort_);
}

int32_t RecordedPort::read(void *destination, int32_t length, int32_t timeout) {
  const int32_t result = inner_.read(innerPort_, destination, length, timeout);
  const int64_t now = nowMs();
  if (result != 1) {
    endBurst();
    return result;
  }
  // Bytes at 100, 102 and 105 ms make one burst, timed 100; one at 109 starts another.
  if (!burst_.empty() && now - lastByteMs_ > kBurstGapMs) endBurst();
  if (burst_.empty()) burstAtMs_ = now;
  burst_.append(*static_cast<const char *>(destination));
  lastByteMs_ = now;
  return result;
}

int32_t RecordedPort::write(const void *source, int32_t length) {
  // The pad's earlier bytes have to stand ahead of this command in the file.
  endBurst();
  const int32_t result = inner_.write(innerPort_, source, length);
  if (length > 0)
    recorder_.fromHost(nowMs(), static_cast<const uint8_t *>(source), static_cast<size_t>(length));
  return result;
}

}  // namespace pinpad
