// The sessions of "sessions:lobby": the list a join gets, sessions that point
// at the SSH side, and the list kept current by the session events.
//
// The list is the scenario's socket.sessions. Without one it is the built-in
// lab when the scenario has an "ssh" section (which --ssh fills in), else the
// one demo session. A "session_started" sent on the topic (an action of the
// scenario or a push through the control API) adds its session to the list,
// or replaces the one with its id; a "session_ended" removes it. The first
// such event writes the list into the scenario, so GET /_labsim/scenario
// shows it from then on.
//
// Every session sent (in the join reply and in session events) is completed
// from the "ssh" section: a device whose "sidecar_ip", "device_ip" or
// "private_key" is missing or empty gets the first of "sidecars", the first
// of "devices" and "private_key". Values a scenario sets stay as they are.
#pragma once

#include <string_view>

#include "labsim.hpp"

namespace labsim {

inline constexpr std::string_view kSessionsTopic = "sessions:lobby";

// The built-in lab: one session per platform with a handler ("android_tv",
// "tizen", "web_os", "roku"), with names, start times, mode "active" and a
// simulated pre-paired key (and passphrase for "tizen" and "web_os"); the
// addresses and the SSH key are left empty for CompleteSession. The Android
// session's pre-paired key is the "ssh" section's "adb_key" when there is
// one: the key the adb device trusts.
json BuiltInSessions(const json& ssh);

// The session with its device completed from the scenario's "ssh" section
// (see above); unchanged without that section. A session without "device"
// gets one.
json CompleteSession(json session, const json& ssh);

// The list a join of "sessions:lobby" gets now, each session completed.
json CurrentSessions(const json& scenario);

// An event the service sends on "sessions:lobby": a "session_started" or
// "session_ended" whose payload has a text "id" updates the list; returns the
// payload as sent (a session event's session completed).
json AnnounceSessionEvent(Scenario& scenario, std::string_view event, json payload);

}  // namespace labsim
