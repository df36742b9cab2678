// The records exchanged with the lab service on the service socket, with
// their JSON keys in writing order and the members left out when empty, and
// the table of topics and events.
//
// Decoding (ConvertResponse) matches keys without regard to letter case,
// ignores members a record lacks and leaves absent or null members empty.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/decode.hpp"

namespace brovik::messages {

// A lab device of a session. Its text form names no key and no passphrase.
struct Device {
  std::string Name;
  std::string Platform;
  std::string SidecarIP;
  std::string DeviceIP;
  std::string ConnectedAt;
  std::string Mode;
  std::string PrePairedPrivateKey;
  std::string PrePairedPassphrase;
  std::string PrivateKey;

  std::string String() const;

  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord(
        "Device", JsonField("Name", "name", &Device::Name), JsonField("Platform", "platform", &Device::Platform),
        JsonField("SidecarIP", "sidecar_ip", &Device::SidecarIP),
        JsonField("DeviceIP", "device_ip", &Device::DeviceIP),
        JsonField("ConnectedAt", "connected_at", &Device::ConnectedAt), JsonField("Mode", "mode", &Device::Mode),
        JsonField("PrePairedPrivateKey", "device_private_key", &Device::PrePairedPrivateKey),
        JsonField("PrePairedPassphrase", "device_passphrase", &Device::PrePairedPassphrase),
        JsonField("PrivateKey", "private_key", &Device::PrivateKey));
  }
};

struct Session {
  std::string ID;
  messages::Device Device;  // "omit when empty", but a record is never empty

  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("Session", JsonField("ID", "id", &Session::ID),
                             JsonField("Device", "device", &Session::Device, true));
  }
};

// The sessions that exist when "sessions:lobby" is joined (the join
// reply's response; "sessions" matches "Sessions" too).
struct ListSessions {
  std::vector<Session> Sessions;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("ListSessions", utils::JsonField("Sessions", "sessions", &ListSessions::Sessions));
  }
};

// A session announced by a "session_started" or "session_ended" event
// (the event's payload is the session itself). The log shows them as JSON,
// keys and passphrases masked.
struct SessionStarted {
  messages::Session Session;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("SessionStarted", utils::JsonField("Session", "session", &SessionStarted::Session));
  }
};
struct SessionEnded {
  messages::Session Session;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("SessionEnded", utils::JsonField("Session", "session", &SessionEnded::Session));
  }
};

struct SessionConnected {
  std::string SessionID;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("SessionConnected",
                             utils::JsonField("SessionID", "session_id", &SessionConnected::SessionID));
  }
};

struct UploadBuild {
  std::string BuildID;
  std::string SessionID;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("UploadBuild", JsonField("BuildID", "build_id", &UploadBuild::BuildID),
                             JsonField("SessionID", "session_id", &UploadBuild::SessionID));
  }
};

struct UploadBuildResponse {
  std::string BuildID;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("UploadBuildResponse",
                             utils::JsonField("BuildID", "build_id", &UploadBuildResponse::BuildID));
  }
};

struct RequestUploadURL {
  // Facts about the build file: text keys to any JSON value.
  nlohmann::ordered_json Metadata;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("RequestUploadURL",
                             utils::JsonField("Metadata", "metadata", &RequestUploadURL::Metadata));
  }
};

struct RequestUploadURLResponse {
  std::string URL;
  std::string BuildID;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("RequestUploadURLResponse", JsonField("URL", "url", &RequestUploadURLResponse::URL),
                             JsonField("BuildID", "build_id", &RequestUploadURLResponse::BuildID));
  }
};

struct Constraints {
  std::string Platform;
  std::string Make;
  std::string Model;
  std::string Year;
  std::string DeviceType;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("Constraints", JsonField("Platform", "platform_key", &Constraints::Platform, true),
                             JsonField("Make", "make", &Constraints::Make, true),
                             JsonField("Model", "model", &Constraints::Model, true),
                             JsonField("Year", "year", &Constraints::Year, true),
                             JsonField("DeviceType", "device_type", &Constraints::DeviceType, true));
  }
};

struct RunTest {
  std::string Code;
  messages::Constraints Constraints;  // written as {} when no flag is given
  std::string BuildID;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("RunTest", JsonField("Code", "code", &RunTest::Code),
                             JsonField("Constraints", "constraints", &RunTest::Constraints),
                             JsonField("BuildID", "build_id", &RunTest::BuildID, true));
  }
};

struct RunTestResponse {
  std::string Message;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("RunTestResponse", utils::JsonField("Message", "message", &RunTestResponse::Message));
  }
};

// The "response" of every reply with status "error".
struct ErrorResponse {
  std::string Reason;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("ErrorResponse", utils::JsonField("Reason", "reason", &ErrorResponse::Reason));
  }
};

struct TestCase {
  std::string ID;
  std::string SessionID;
  std::vector<std::string> Description;  // name parts, outermost first
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("TestCase", JsonField("ID", "id", &TestCase::ID),
                             JsonField("SessionID", "session_id", &TestCase::SessionID),
                             JsonField("Description", "description", &TestCase::Description));
  }
};

struct TestCasesEvent {
  std::string SessionID;
  std::vector<TestCase> Tests;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("TestCasesEvent", JsonField("SessionID", "session_id", &TestCasesEvent::SessionID),
                             JsonField("Tests", "tests", &TestCasesEvent::Tests));
  }
};

struct TestUpdate {
  std::string ID;
  std::string SessionID;
  std::string Status;  // "started", "passed" or "failed"
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("TestUpdate", JsonField("ID", "test_id", &TestUpdate::ID),
                             JsonField("SessionID", "session_id", &TestUpdate::SessionID),
                             JsonField("Status", "status", &TestUpdate::Status));
  }
};

struct SessionStartedEvent {
  std::string ID;
  std::string DeviceName;
  std::string ResultsLink;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("SessionStartedEvent", JsonField("ID", "id", &SessionStartedEvent::ID),
                             JsonField("DeviceName", "device_name", &SessionStartedEvent::DeviceName),
                             JsonField("ResultsLink", "results_link", &SessionStartedEvent::ResultsLink));
  }
};

struct AutomationEvent {
  std::string Type;
  std::map<std::string, std::string> Data;
  std::string SessionID;
  static constexpr auto JsonFields() {
    using utils::JsonField;
    return utils::JsonRecord("AutomationEvent", JsonField("Type", "type", &AutomationEvent::Type),
                             JsonField("Data", "data", &AutomationEvent::Data),
                             JsonField("SessionID", "session_id", &AutomationEvent::SessionID));
  }
};

// Topics.
inline constexpr std::string_view kSessionsLobby = "sessions:lobby";
inline constexpr std::string_view kTestingLobby = "testing:lobby";
inline constexpr std::string_view kUploadLobby = "upload:lobby";
inline constexpr std::string_view kPhoenixTopic = "phoenix";

// Events of the channel protocol.
inline constexpr std::string_view kJoinEvent = "phx_join";
inline constexpr std::string_view kReplyEvent = "phx_reply";
inline constexpr std::string_view kErrorEvent = "phx_error";
inline constexpr std::string_view kCloseEvent = "phx_close";
inline constexpr std::string_view kLeaveEvent = "phx_leave";
inline constexpr std::string_view kHeartbeatEvent = "heartbeat";

// Events of the lab service.
inline constexpr std::string_view kSessionStarted = "session_started";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kCliConnected = "cli_connected";
inline constexpr std::string_view kUploadBuildEvent = "upload_build";
inline constexpr std::string_view kRunTestEvent = "run_test";
inline constexpr std::string_view kEventEvent = "event";
inline constexpr std::string_view kRequestUploadURLEvent = "request_upload_url";

// The "type" of a test event ("event" on "testing:lobby").
inline constexpr std::string_view kTestCasesType = "test_cases";
inline constexpr std::string_view kSessionStartedType = "session_started";
inline constexpr std::string_view kTestType = "test";
inline constexpr std::string_view kAutomationStartedType = "automation_started";
inline constexpr std::string_view kAutomationEndedType = "automation_ended";

enum class Direction { kToService, kFromService };

struct TopicEvent {
  std::string_view topic;
  std::string_view event;
  Direction direction;
  std::string_view payload;  // record name, "null" or "any"
  std::string_view reply;    // records of the "ok" and "error" replies; empty: none awaited
};

// Every topic and event the client speaks, and what travels with it.
inline constexpr std::array<TopicEvent, 13> kTopicsAndEvents = {{
    {kSessionsLobby, kJoinEvent, Direction::kToService, "null", "ok: ListSessions"},
    {kSessionsLobby, kSessionStarted, Direction::kFromService, "Session", ""},
    {kSessionsLobby, kSessionEnded, Direction::kFromService, "Session", ""},
    {kSessionsLobby, kCliConnected, Direction::kToService, "SessionConnected", ""},
    {kSessionsLobby, kUploadBuildEvent, Direction::kToService, "UploadBuild",
     "ok: UploadBuildResponse, error: ErrorResponse"},
    {kTestingLobby, kJoinEvent, Direction::kToService, "null", "ok"},
    {kTestingLobby, kRunTestEvent, Direction::kToService, "RunTest", "ok: RunTestResponse, error: ErrorResponse"},
    {kTestingLobby, kEventEvent, Direction::kFromService, "TestCasesEvent | SessionStartedEvent | TestUpdate | AutomationEvent", ""},
    {kUploadLobby, kJoinEvent, Direction::kToService, "null", "ok"},
    {kUploadLobby, kRequestUploadURLEvent, Direction::kToService, "RequestUploadURL",
     "ok: RequestUploadURLResponse, error: ErrorResponse"},
    {kUploadLobby, kEventEvent, Direction::kFromService, "any", ""},
    {"*", kErrorEvent, Direction::kFromService, "any", ""},
    {kPhoenixTopic, kHeartbeatEvent, Direction::kToService, "null", "ok"},
}};

}  // namespace brovik::messages
