/*
 * Turns the server's part of an argument list into Options and supplies the text shown for help.
 * parse_options walks the arguments in order, skipping plain words and stopping at "--". Each
 * option takes its value either inline, through split_option, or from the next argument, and port
 * text must pass parse_port_value. A later option overwrites an earlier one, while help returns at
 * once with whatever was set so far.
 */
#include "judger/servix/options.hpp"

#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include "common/option_tokens.hpp"

namespace qz::servix {

namespace {

// The whole text must be one decimal int: "", "80x" or a number too large for int all throw. The
// range is not checked here, so "-1" or "70000" pass and are refused later by Server::serve.
int parse_port_value(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        throw std::invalid_argument("Invalid port: " + text);
    }
    return value;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;
        }
        // A lone "-" counts as a plain word here, since it is shorter than two characters.
        if (arg.size() < 2 || arg[0] != '-') {
            continue;  // a plain word is not ours
        }
        const OptionToken token = split_option(arg);
        const std::string& name = token.name;
        // Uses the inline value when there is one; otherwise it takes the next argument and
        // advances i past it, so ["-p", "9000"] never reads "9000" as an option of its own.
        auto value = [&]() -> std::string {
            if (token.inline_value) {
                return *token.inline_value;
            }
            if (i + 1 >= args.size()) {
                throw std::invalid_argument("Missing value for option " + name);
            }
            return args[++i];
        };
        // Options without a value reject an inline one instead of ignoring it.
        auto flag = [&] {
            if (token.inline_value) {
                throw std::invalid_argument("Invalid option: " + arg);
            }
        };
        if (name == "-b" || name == "--bind") {
            options.bind = value();
        } else if (name == "-p" || name == "--port") {
            options.port = parse_port_value(value());
        } else if (name == "-s" || name == "--ssl") {
            flag();
            options.ssl = true;
        } else if (name == "--ssl-key-file") {
            options.ssl_key_file = value();
        } else if (name == "--ssl-cert-file") {
            options.ssl_cert_file = value();
        } else if (name == "-h" || name == "--help") {
            flag();
            options.help = true;
            // Returns at once, so any argument after "-h", even an invalid option, is never
            // checked.
            return options;
        } else {
            throw std::invalid_argument("Invalid option: " + arg);
        }
    }
    return options;
}

std::string option_summary() {
    return "Options of the HTTP server (after \"--\"):\n"
           "    -b HOST, --bind HOST      address to listen on (default 0.0.0.0)\n"
           "    -p PORT, --port PORT      port to listen on; the configured server port takes precedence\n"
           "    -s, --ssl                 serve HTTPS\n"
           "    --ssl-key-file FILE       private key for HTTPS (PEM)\n"
           "    --ssl-cert-file FILE      certificate chain for HTTPS (PEM)\n"
           "    -h, --help                show this summary and exit\n";
}

}  // namespace qz::servix
