// What the device commands check on this machine before anything goes to the
// network (they run as the commands' `validate`, ahead of the access gate):
// flag values well formed, a report's folder there to write in. Each check
// returns the reason alone ("unknown platform \"tizne\""); the caller names
// where the value came from ("invalid --platform: ...").
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "messages/messages.hpp"

namespace brovik::cmd {

// Every text flag given on the command line has a value: an empty one would
// select nothing, or everything. "invalid --make: an empty value (leave the
// flag out instead)".
base::Status CheckNoEmptyValues(const cli::Command& command);

// A platform key the program knows; the developers' own ("internal", "dev")
// only in development mode. The refusal offers the closest keys and lists
// the keys there are.
base::Status CheckPlatform(std::string_view key, bool dev_mode);

// "tv" or "stb".
base::Status CheckDeviceType(std::string_view value);

// A model year: four digits.
base::Status CheckYear(std::string_view value);

// The values a device selection holds, each checked as above (empty ones
// select nothing and pass). The reason names the field: "deviceType: ...".
base::Status CheckConstraints(const messages::Constraints& constraints, bool dev_mode);

// A file the command writes once its work is done can be written then: the
// folder it goes in exists and may be written in, and the path is not a
// folder. Creates nothing and leaves an existing file as it is.
base::Status CheckWritableLater(const std::string& path);

}  // namespace brovik::cmd
