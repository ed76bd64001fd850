#pragma once
// The command line: option table, usage text, argument parse and action dispatch.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

namespace qz {

class Logger;

/// The actions of the other subsystems, handed in by main so that this layer depends on none.
/// They are coroutines, so they take their texts by value: a task keeps no reference to what its
/// caller holds.
struct ActionTable {
    std::function<boost::asio::awaitable<void>(std::string passwd)> baseline;
    std::function<boost::asio::awaitable<void>(std::string host_list, std::string passwd)> judge;
};

class JudgerCli {
public:
    explicit JudgerCli(ActionTable actions);

    /// Registers the usage banner, the six options and the two error handlers.
    void parser_cli();
    /// Parses `args` (the process arguments after the program name), leaves what the parse does
    /// not consume in process_args(), then runs the chosen action.
    boost::asio::awaitable<void> start_exec_cli(std::vector<std::string> args);

    /// Runs the option pass over `args` and returns the arguments it leaves: the plain words
    /// before "--" and everything after it. Unrecognised options end the run.
    std::vector<std::string> parse_args(std::vector<std::string> args);

    /// The usage text: the banner and one line per option.
    std::string usage() const;

    const std::string& action() const { return action_; }
    const std::string& file_path() const { return file_path_; }
    const std::string& host_list_path() const { return host_list_path_; }
    const std::string& passwd() const { return passwd_; }
    const std::string& export_path() const { return export_path_; }

private:
    struct Option {
        std::string short_form;
        std::string long_form;
        std::string description;
        bool takes_value;
        std::function<void(JudgerCli&, const std::string&)> on_value;
    };

    const Option* find_option(const std::string& name) const;

    void on_action(const std::string& value) { action_ = value; }
    void on_file(const std::string& value) { file_path_ = value; }
    void on_host_list(const std::string& value) { host_list_path_ = value; }
    void on_passwd(const std::string& value) { passwd_ = value; }
    void on_export_path(const std::string& value) { export_path_ = value; }
    [[noreturn]] void on_help();
    [[noreturn]] void on_missing_option(const std::string& name);
    [[noreturn]] void on_invalid_option(const std::string& argument);
    [[noreturn]] void show_usage_and_stop();
    std::string export_baseline_folder();

    std::string action_;
    std::string file_path_;
    std::string host_list_path_;
    std::string passwd_;
    std::string export_path_;
    std::string banner_;
    std::vector<Option> options_;
    Logger& logger_;
    ActionTable actions_;
};

}  // namespace qz
