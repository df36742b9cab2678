// Generic building blocks shared by every module: error values, Go-style
// queues, a growing thread pool, signal delivery and early exit, whole-file
// reads and directory trees, trimming, durations in text, back-off
// schedules. Knows nothing of brovik itself.
#pragma once

#include "base/backoff.hpp"
#include "base/chan.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/workers.hpp"
