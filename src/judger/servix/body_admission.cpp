#include "judger/servix/body_admission.hpp"

#include <memory>

namespace qz::servix {

void BodyAdmission::Hold::place(Body& body, std::size_t length) {
    if (!take_memory(length)) {
        spill(body, 0);
    }
}

void BodyAdmission::Hold::put(Body& body, const char* data, std::size_t size) {
    if (!body.in_file()) {
        if (take_memory(size)) {
            body.append(data, size);
            return;
        }
        spill(body, body.size());
    }
    take_disk(size);
    body.append(data, size);
}

void BodyAdmission::Hold::write_room(Body& body, std::size_t bytes) {
    take_disk(bytes);
    body.write_room(bytes);
}

// Gives the body a file, taking `disk` bytes for what it holds in memory, and moves them there.
void BodyAdmission::Hold::spill(Body& body, std::size_t disk) {
    BodyAdmission& admission = admission_;
    take_disk(disk);
    ConnectionTable& connections = admission.connections_;
    // The file's descriptor comes out of the connections' share: an idle connection makes room
    // for it, as for a new connection.
    if (connections.size() >= connections.cap && !connections.close_longest_waiting()) {
        throw SpillFailure("no descriptor is left for the temporary file of a body");
    }
    place_.emplace(connections);
    body.move_to(std::make_unique<SpillFile>(admission.folder_, admission.key_));
    admission.memory_held_ -= memory_;
    memory_ = 0;
}

bool BodyAdmission::Hold::take_memory(std::size_t bytes) {
    BodyAdmission& admission = admission_;
    if (bytes > admission.memory_budget_ - admission.memory_held_) {
        return false;
    }
    memory_ += bytes;
    admission.memory_held_ += bytes;
    return true;
}

void BodyAdmission::Hold::take_disk(std::size_t bytes) {
    BodyAdmission& admission = admission_;
    if (bytes > admission.disk_budget_ - admission.disk_held_) {
        throw SpillFailure("the temporary files of the bodies being received would pass " +
                           std::to_string(admission.disk_budget_) + " bytes");
    }
    disk_ += bytes;
    admission.disk_held_ += bytes;
}

void BodyAdmission::Hold::release() {
    admission_.memory_held_ -= memory_;
    admission_.disk_held_ -= disk_;
    memory_ = 0;
    disk_ = 0;
    place_.reset();
}

}  // namespace qz::servix
