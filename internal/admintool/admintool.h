#pragma once
// stowage-admin: care of a stowage installation from the shell, with the
// service's own configuration: the environment, then the installed settings
// file (STOWAGE_ENV_FILE, else /etc/stowage/stowage.env), then .env:
//   backup FILE           a consistent copy of the database, checked
//   reset-password USER   a new password from standard input; ends the
//                         user's sessions
//   check                 the database, the bucket and the folders' objects
// Results go to standard output, one line each; a failure is one line on
// standard error. Exit status 0 on success, 1 on failure or findings, 2 on
// a wrong command line.
#include <string>
#include <vector>

namespace stowage::admintool {

int run(const std::vector<std::string>& args);

}  // namespace stowage::admintool
