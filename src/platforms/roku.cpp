// The Roku handler: nothing to set up, only instructions pointing at the
// forwarded Roku services.
#include "platforms/handlers.hpp"
#include "ui/ui.hpp"

namespace brovik::platforms {

Roku::Roku(std::string devPassword) : dev_password_(std::move(devPassword)) {}

void Roku::Debug(const std::string&, const std::string&, std::uint16_t, const ssh::ClientPtr&,
                 std::shared_ptr<ReadyChan>, std::shared_ptr<ErrorChan> errorChan) {
  errorChan->Send(base::Error("explicit debug not implemented for Roku"));
}

std::string Roku::Instructions() {
  return ui::Bold("roku") + " successfully connected. Go to " + ui::Bold("http://127.0.0.1:8000/") +
         " and login with user " + ui::Bold("rokudev") + " and password " + ui::Bold(dev_password_) + ".\n\n" +
         "You can access the BrightScript console with:\n" + ui::Bold("telnet localhost 8085") + "\n\n" +
         "and access the debug server with:\n" + ui::Bold("telnet localhost 8080") + "\n\n" +
         "ECP (External Control Protocol) was mapped to:\n" + ui::Bold("localhost:8060");
}

}  // namespace brovik::platforms
