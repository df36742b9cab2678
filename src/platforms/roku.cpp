// The Roku handler: nothing to set up, only instructions pointing at the
// forwarded Roku services.
#include "platforms/handlers.hpp"

namespace brovik::platforms {

// The password is kept only to show it in Instructions.
Roku::Roku(std::string dev_password) : dev_password_(std::move(dev_password)) {}

void Roku::Debug(const std::string&, const std::string&, std::uint16_t, const ssh::ClientPtr&, tunnel::Stop&,
                 std::shared_ptr<ReadyChan>, std::shared_ptr<ErrorChan> errorChan) {
  // Every call reports one error at once and never closes readyChan. Whether Send delivered the
  // error is ignored.
  errorChan->Send(base::Error("explicit debug not implemented for Roku"));
}

// The password is shown emphasized, as given. The ports listed are fixed text and are not read
// from the tunnel's forwards.
RichText Roku::Instructions() {
  return {{"roku", true},
          {" successfully connected. Go to "},
          {"http://127.0.0.1:8000/", true},
          {" and login with user "},
          {"rokudev", true},
          {" and password "},
          {dev_password_, true},
          {".\n\nYou can access the BrightScript console with:\n"},
          {"telnet localhost 8085", true},
          {"\n\nand access the debug server with:\n"},
          {"telnet localhost 8080", true},
          {"\n\nECP (External Control Protocol) was mapped to:\n"},
          {"localhost:8060", true}};
}

}  // namespace brovik::platforms
