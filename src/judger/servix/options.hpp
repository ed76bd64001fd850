#pragma once
// The server's own command-line options and their summary.

#include <string>
#include <vector>

namespace qz::servix {

/// The server's own options, as given on the command line after "--".
struct Options {
    std::string bind = "0.0.0.0";  ///< "-b HOST" / "--bind HOST"
    int port = 8080;               ///< "-p PORT" / "--port PORT"; the configured port wins
    bool ssl = false;              ///< "-s" / "--ssl"
    std::string ssl_key_file;      ///< "--ssl-key-file FILE" (PEM)
    std::string ssl_cert_file;     ///< "--ssl-cert-file FILE" (PEM chain)
    bool help = false;             ///< "-h" / "--help" was given; parsing stopped there
};

/// Parses the server options out of an argument list. Words that are no options are ignored;
/// "--" ends the options. An unknown option, an option without its value or a port that is
/// no integer raises std::invalid_argument. "-h" stops the parse with `help` set.
Options parse_options(const std::vector<std::string>& args);

/// The option summary printed for "-h".
std::string option_summary();

}  // namespace qz::servix
