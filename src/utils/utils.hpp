// Generic helpers that know nothing of the lab service: the diagnostic
// logger and the helpers listed below, each declared in its own header and
// gathered here.
#pragma once

#include "utils/log.hpp"
#include "utils/exec.hpp"
#include "utils/sys.hpp"
#include "utils/net.hpp"
#include "utils/decode.hpp"
#include "utils/digest.hpp"
#include "utils/path.hpp"
#include "utils/semver.hpp"
