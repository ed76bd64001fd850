#include "common/workdir.hpp"

#include <stdexcept>

#include "common/base.hpp"

namespace qz {

json::object project_config_mapping(json::value config, const std::string& path) {
    if (!config.is_object()) {
        throw std::runtime_error(path + ": the top level is not a mapping");
    }
    return std::move(config.as_object());
}

json::object read_project_config(YamlNumbers numbers, const std::string& path) {
    return project_config_mapping(Base::read_yaml(path, numbers), path);
}

}  // namespace qz
