#pragma once

// The client's failures: a message for the user and the exit status that goes with it.
// Commands throw it; the command front end prints the message and returns the status.

#include <stdexcept>
#include <string>

namespace meshcli {

enum ExitStatus {
    EXIT_OK = 0,
    EXIT_ERROR = 1,      // the environment: ether, files, radio
    EXIT_USAGE = 2,      // bad command line
    EXIT_NOT_FOUND = 3,  // no such repeater heard, no session with it
    EXIT_NO_REPLY = 4,   // nothing came back within the time-out
    EXIT_REFUSED = 5,    // the session does not allow it
    // A command line was acknowledged but no reply text came: lost, or the command has none.
    EXIT_REPLY_LOST = 6,
    EXIT_VERIFY_DIFFERS = 7,  // cmd --verify: the value read back is not the value set
};

class CliError : public std::runtime_error {
  public:
    CliError(int status, const std::string &message)
        : std::runtime_error(message), _status(status) {}
    int status() const { return _status; }

  private:
    int _status;
};

}  // namespace meshcli
