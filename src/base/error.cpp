/*
 * Builds an Error whose text is the system's description of an errno value.
 */
#include "base/error.hpp"

#include <cstring>

namespace brovik::base {

Error FromErrno(int err) { return Error(std::strerror(err)); }

}  // namespace brovik::base
