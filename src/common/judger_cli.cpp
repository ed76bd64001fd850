/*
 * Turns the process arguments into one action. parser_cli fills the option table, and each entry
 * carries a callback that stores its value in a member. parse_args walks the arguments and calls
 * those callbacks, then start_exec_cli dispatches on the stored action to the ActionTable
 * coroutines or to Export. parser_cli must run before parse_args: with an empty table every dashed
 * argument is reported as invalid. Help, a missing value and an unknown option each end the run by
 * throwing.
 */
#include "common/judger_cli.hpp"

#include <stdexcept>

#include "common/export.hpp"
#include "common/logger.hpp"
#include "common/option_tokens.hpp"
#include "common/settings.hpp"
#include "common/stop.hpp"
#include "common/workdir.hpp"

namespace qz {

namespace {

// Flags shorter than this are padded to it, so descriptions start at column 37 (a four-blank
// indent plus 33).
constexpr std::size_t flag_width = 33;
// Column 37 again, for a description pushed to its own line and for each line after a line break
// inside a description.
const std::string description_indent(37, ' ');

// An option error: the message and the usage text go to standard error.
[[noreturn]] void stop_on_option_error(const std::string& message, const std::string& usage) {
    throw error_stop("ERROR: ", message, StopStream::err, usage);
}

}  // namespace

JudgerCli::JudgerCli(ActionTable actions) : logger_(Logger::get_logger()), actions_(std::move(actions)) {}

void JudgerCli::parser_cli() {
    logger_.debug("parse command.");
    banner_ = "Usage: [commond] [--action] [--] [arguements]";
    // A value option's long form has a placeholder after a blank, which find_option strips, so the
    // option answers to the same word as its short form. Only help has two distinct names.
    options_ = {
        {"--action", "--action ***", "Actions [baseline | judge | export_hostInfo | export_report | export_baseline]",
         true, [](JudgerCli& cli, const std::string& v) { cli.on_action(v); }},
        {"--file", "--file ***.json", "Rpm list", true, [](JudgerCli& cli, const std::string& v) { cli.on_file(v); }},
        {"--host_list", "--host_list ***.json", "Host list", true,
         [](JudgerCli& cli, const std::string& v) { cli.on_host_list(v); }},
        {"--passwd", "--passwd ***", "Passwd", true, [](JudgerCli& cli, const std::string& v) { cli.on_passwd(v); }},
        {"--export_path", "--export_path ***", "Export path", true,
         [](JudgerCli& cli, const std::string& v) { cli.on_export_path(v); }},
        {"-h", "--help", "Help Info", false, [](JudgerCli& cli, const std::string&) { cli.on_help(); }},
    };
}

std::string JudgerCli::usage() const {
    std::string text = banner_ + "\n";
    for (const auto& option : options_) {
        const std::string flags = option.short_form + ", " + option.long_form;
        text += "    " + flags;
        // "--action, --action ***" is 22 characters and gets 11 blanks. "--host_list, --host_list
        // ***.json" is exactly 33, so its description moves to the next line.
        if (flags.size() >= flag_width) {
            text += "\n" + description_indent;
        } else {
            text += std::string(flag_width - flags.size(), ' ');
        }
        for (const char c : option.description) {
            text += c;
            if (c == '\n') {
                text += description_indent;
            }
        }
        text += "\n";
    }
    return text;
}

const JudgerCli::Option* JudgerCli::find_option(const std::string& name) const {
    for (const auto& option : options_) {
        // A value option is known by its long form up to the blank; "-h" and "--help" both name help.
        const std::string long_name = option.long_form.substr(0, option.long_form.find(' '));
        if (name == long_name || name == option.short_form) {
            return &option;
        }
    }
    return nullptr;
}

// The first pass consumes known options and their values, calling each callback in argument order.
// The second pass reports a leftover dashed argument, and the third returns everything unconsumed
// in its original order.
std::vector<std::string> JudgerCli::parse_args(std::vector<std::string> args) {
    std::vector<bool> consumed(args.size(), false);
    std::size_t end_of_options = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The "--" itself is consumed, and every argument after it stays unconsumed, dashed or
        // not.
        if (arg == "--") {
            consumed[i] = true;
            end_of_options = i;
            break;
        }
        if (!arg.starts_with("-")) {
            continue;  // a plain word stays in place
        }
        // "-" names no option: it is passed over and stays in place.
        const OptionToken token = split_option(arg);
        const Option* option = find_option(token.name);
        // An unknown name, or an inline value given to help, is left unconsumed for the second
        // pass to report.
        if (option == nullptr || (!option->takes_value && token.inline_value)) {
            continue;  // reported after the pass when it begins with "-"
        }
        consumed[i] = true;
        std::string value;
        if (option->takes_value) {
            if (token.inline_value) {
                value = *token.inline_value;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it is: "--passwd --file" sets the passphrase
                // to "--file".
                value = args[++i];
                consumed[i] = true;
            } else {
                // This throws, so on_value is never reached without a value.
                on_missing_option(token.name);
            }
        }
        // Callbacks run during the pass, so a repeated option keeps its last value. A help before
        // an unknown option shows the usage and never reaches the error.
        option->on_value(*this, value);
    }

    std::vector<std::string> left;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Only the first such argument is reported, since on_invalid_option throws.
        if (i < end_of_options && !consumed[i] && args[i].starts_with("-") && args[i] != "-") {
            on_invalid_option(args[i]);
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!consumed[i]) {
            left.push_back(args[i]);
        }
    }
    return left;
}

boost::asio::awaitable<void> JudgerCli::start_exec_cli(std::vector<std::string> args) {
    // The leftover arguments are stored before any action runs.
    process_args() = parse_args(std::move(args));

    if (action_ == "baseline") {
        // baseline takes its passphrase from InstallSettings, not from --passwd.
        const std::string& passwd = InstallSettings::require_passwd();
        logger_.info("Do baseline");
        co_await actions_.baseline(passwd);
    } else if (action_ == "judge") {
        if (host_list_path_.empty() || passwd_.empty()) {
            show_usage_and_stop();
        }
        // Its return is discarded: judge is handed the --passwd value.
        InstallSettings::require_passwd();
        logger_.info("Do judge");
        co_await actions_.judge(host_list_path_, passwd_);
    } else if (action_ == "export_hostInfo" || action_ == "export_report") {
        if (passwd_.empty() || export_path_.empty()) {
            show_usage_and_stop();
        }
        logger_.info("Do " + action_);
        const bool host_info = action_ == "export_hostInfo";
        // export_hostInfo packs the host info cache under the name "host_info", and export_report
        // packs the report cache under "report".
        co_await Export::export_dirs(host_info ? paths::host_info_cache : paths::report_cache, export_path_,
                                     host_info ? "host_info" : "report", passwd_);
    } else if (action_ == "export_baseline") {
        // Only --export_path is required here; the passphrase comes from InstallSettings.
        if (export_path_.empty()) {
            show_usage_and_stop();
        }
        const std::string& passwd = InstallSettings::require_passwd();
        logger_.info("Do export_baseline");
        const std::string folder = export_baseline_folder();
        co_await Export::export_baseline(folder, export_path_, passwd);
    } else {
        const std::string message = "--action does not match any action";
        // An empty or unknown action goes with StopStream::out, where option errors use
        // StopStream::err.
        throw error_stop("ERROR: ", message, StopStream::out, usage());
    }
}

std::string JudgerCli::export_baseline_folder() {
    // The folder is the text as written: a folder named 8.10 is not the number 8.1.
    return qz::export_baseline_folder(read_project_config(YamlNumbers::as_written));
}

// The Stop carries only the usage text, with no error prefix.
void JudgerCli::on_help() { throw Stop{.text = usage()}; }

void JudgerCli::show_usage_and_stop() { throw Stop{.text = usage()}; }

// Reached only when a value option is the last argument.
void JudgerCli::on_missing_option(const std::string& name) {
    stop_on_option_error(name + " is missing something.", usage());
}

void JudgerCli::on_invalid_option(const std::string& argument) {
    stop_on_option_error(argument + " is not a valib option.", usage());
}

}  // namespace qz
