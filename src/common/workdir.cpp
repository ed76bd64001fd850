#include "common/workdir.hpp"

#include <stdexcept>

#include "common/base.hpp"

namespace qz {

json::object read_project_config(YamlNumbers numbers, const std::string& path) {
    json::value config = Base::read_yaml(path, numbers);
    if (!config.is_object()) {
        throw std::runtime_error(path + ": the top level is not a mapping");
    }
    return std::move(config.as_object());
}

}  // namespace qz
