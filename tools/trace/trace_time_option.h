// SPDX-License-Identifier: MIT
// --trace-time, as every tool with a --trace puts it in its option table:
// what each line of the trace is stamped with (trace.h's TraceTime), bound
// to a long that traceTimeOf() turns back into one. What the stamps look
// like is pinpad-host(1)'s --trace-time. The trace itself knows no options.
#ifndef PINPAD_TRACE_TIME_OPTION_H
#define PINPAD_TRACE_TIME_OPTION_H

#include <iterator>
#include <utility>
#include <vector>

#include "options.h"
#include "status.h"
#include "trace.h"

namespace pinpad {

inline Option::Of<long> traceTimeOption() {
  std::vector<const char *> words;
  for (TraceTime time : kTraceTimes) words.push_back(traceTimeName(time));
  return Option::word("--trace-time", "start|delta|wall",
                      "how --trace stamps each line, as the time since the trace began, since "
                      "the line before, or the date and time of day",
                      std::move(words), 0);
}

// What the option's member holds, as the trace takes it.
inline TraceTime traceTimeOf(long chosen) {
  return chosen > 0 && chosen < static_cast<long>(std::size(kTraceTimes)) ? kTraceTimes[chosen]
                                                                          : TraceTime::Start;
}

// A stamp without a trace to stamp is a mistake on the command line.
inline Status traceTimeNeedsTrace(bool traceTimeGiven, bool trace) {
  return traceTimeGiven && !trace ? Status::refused("--trace-time goes with --trace") : Status();
}

}  // namespace pinpad

#endif
