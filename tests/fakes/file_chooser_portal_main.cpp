// The fake FileChooser portal as a process of its own, for the end-to-end run: starts a private
// session bus, owns the portal's name there and prints "address <bus address>". Each line on
// standard input sets the next answer:
//   choose <uri>   the dialog returns that one URI
//   cancel         the user closed the dialog
//   seen           prints "seen <count>\t<title>\t<directory 0/1/->\t<multiple 0/1/->" of the last call
// End of input stops the portal and its bus.
#include <iostream>
#include <string>

#include "fakes/file_chooser_portal.hpp"

int main() {
  using velmora::testing::FakeFileChooserPortal;
  velmora::testing::PrivateSessionBus bus;
  FakeFileChooserPortal portal(bus.address());
  portal.answer_with({.response = 1});
  std::cout << "address " << bus.address() << std::endl;
  auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("choose ")) {
      portal.answer_with({.uris = {line.substr(7)}});
      std::cout << "ok" << std::endl;
    } else if (line == "cancel") {
      portal.answer_with({.response = 1});
      std::cout << "ok" << std::endl;
    } else if (line == "seen") {
      auto seen = portal.seen();
      std::cout << "seen " << seen.size();
      if (!seen.empty())
        std::cout << '\t' << seen.back().title << '\t' << flag(seen.back().directory) << '\t'
                  << flag(seen.back().multiple);
      std::cout << std::endl;
    }
  }
  return 0;
}
