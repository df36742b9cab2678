// Durations as the program writes them. Two forms, for two kinds of text:
//  - FormatDuration: the notation the duration flags take ("1m30s",
//    "1.5s", "250ms"; cli::ParseDuration reads it back), for limits the
//    user gave and the texts that echo them ("timed out after 3s",
//    "Starting again in 1s");
//  - FormatSpacedDuration: units apart ("10 s", "0.6 s", "2 m 5 s"), for
//    sentences about waits and how long something took ("no answer within
//    10 s", "reconnecting in 2 s").
#pragma once

#include <chrono>
#include <string>

namespace brovik::base {

// "0s", "250ms", "1.5s", "1m30s", "1h30m", "1h5s": hours, minutes and
// seconds (with their fraction) that are not zero; below a second, whole
// milliseconds. A negative duration is written as 0.
std::string FormatDuration(std::chrono::milliseconds d);

// Below a minute the seconds with their fraction ("45 s", "0.6 s",
// "59.999 s"); below an hour whole minutes and seconds ("2 m 5 s", "1 m");
// else whole hours and minutes ("3 h 2 m", "1 h"). A negative duration is
// written as 0. Callers that show whole seconds only round first.
std::string FormatSpacedDuration(std::chrono::milliseconds d);

}  // namespace brovik::base
