// Build metadata: what the service is told about a build file before it
// hands out an upload address.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace brovik::service {

// The build file described by its path as typed ("filename"), its size in
// bytes ("size"), its modification time in local time as RFC 3339 with
// whole seconds ("last_modified"), what the `file` command says about it
// ("type", absent when that command fails) and this machine's operating
// system and processor ("os", "architecture", named as Go names them:
// "linux", "darwin", "amd64", "arm64"...). Members are in alphabetical order.
// Never fails: a file whose attributes cannot be read gives an empty object,
// and each problem is written to the diagnostic log.
nlohmann::ordered_json CollectMetadata(const std::string& path);

// This machine's operating system and processor, named as above.
std::string OperatingSystemName();
std::string ArchitectureName();

}  // namespace brovik::service
