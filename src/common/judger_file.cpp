#include "common/judger_file.hpp"

#include "common/c_handles.hpp"
#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/logger.hpp"
#include "common/runtime.hpp"

#include <iostream>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace qz {

Logger* JudgerCipher::mylogger = nullptr;
std::string JudgerFile::buff;

namespace {

[[noreturn]] void cipher_failed(const char* direction) {
    std::cout << "ERROR: " << direction << " failed." << std::endl;
    if (JudgerCipher::mylogger != nullptr) {
        JudgerCipher::mylogger->error(std::string(direction) + " failed.");
    }
    exit_process(0);
}

std::string run_cipher(std::string_view data, const std::string& passwd, bool encrypting) {
    const char* direction = encrypting ? "encrypt" : "decrypt";
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    const std::string key = JudgerCipher::derive_key(passwd);
    const unsigned char iv[16] = {};
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                          encrypting ? 1 : 0) != 1) {
        cipher_failed(direction);
    }
    std::string out(data.size() + 32, '\0');
    int produced = 0;
    int total = 0;
    // EVP takes int lengths: feed large inputs in pieces.
    constexpr std::size_t piece = 1 << 30;
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
        const int length = static_cast<int>(std::min(piece, data.size() - offset));
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &produced,
                             reinterpret_cast<const unsigned char*>(data.data()) + offset, length) != 1) {
            cipher_failed(direction);
        }
        total += produced;
    }
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &produced) != 1) {
        cipher_failed(direction);
    }
    total += produced;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

void collect_files(const std::string& path, std::vector<std::string>& list, std::set<std::pair<dev_t, ino_t>>& open) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder already on the walk's path is a cycle of links: it is not entered again.
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (!open.insert(key).second) {
            return;
        }
        for (const auto& name : fs::list_dir(path)) {
            collect_files(path + "/" + name, list, open);
        }
        open.erase(key);
    } else if (S_ISREG(st.st_mode)) {
        list.push_back(path);
    }
}

// The whole encrypted data file when its check value verifies; the data starts at byte 64.
std::optional<std::string> read_verified_file(const std::string& path) {
    if (!fs::is_regular_file(path)) {
        return std::nullopt;
    }
    std::string file = fs::read_file(path);
    if (file.size() < 64 || sha256_hex(std::string_view(file).substr(64)) != std::string_view(file).substr(0, 64)) {
        return std::nullopt;
    }
    return file;
}

}  // namespace

std::string JudgerCipher::derive_key(const std::string& passwd) {
    return sha256_hex(passwd).substr(0, 32);
}

std::string JudgerCipher::encrypt(std::string_view data, const std::string& passwd) {
    return run_cipher(data, passwd, true);
}

std::string JudgerCipher::decrypt(std::string_view data, const std::string& passwd) {
    return run_cipher(data, passwd, false);
}

std::string JudgerFile::calculate_text_check(std::string_view text) {
    return sha256_hex(text);
}

bool JudgerFile::write_file_check(const std::string& path, std::string_view data) {
    std::string target;
    if (fs::is_regular_file(path)) {
        target = path;
    } else {
        const std::string folder = fs::dir_name(path);
        if (!fs::is_directory(folder) || fs::is_directory(path)) {
            return false;
        }
        target = folder == "/" ? "/" + fs::base_name(path) : folder + "/" + fs::base_name(path);
    }
    // Check value and data are written one after the other: no copy of a large ciphertext.
    fs::write_file(target, calculate_text_check(data), data);
    return true;
}

bool JudgerFile::encrypt_write_file(const std::string& path, const std::string& content, const std::string& passwd) {
    return write_file_check(path, JudgerCipher::encrypt(content, passwd));
}

bool JudgerFile::read_file_check(const std::string& path) {
    auto file = read_verified_file(path);
    if (!file) {
        return false;
    }
    file->erase(0, 64);
    buff = std::move(*file);
    return true;
}

bool JudgerFile::decrypt_read_file(const std::string& path, const std::string& passwd) {
    // Verify before touching the buffer: a failed read leaves the previous plaintext in place.
    auto file = read_verified_file(path);
    if (!file) {
        return false;
    }
    std::string plain = JudgerCipher::decrypt(std::string_view(*file).substr(64), passwd);
    file.reset();  // release the ciphertext before the old plaintext goes
    buff = std::move(plain);
    return true;
}

std::vector<std::string>& JudgerFile::get_files_in_dir(const std::string& path, std::vector<std::string>& list) {
    std::set<std::pair<dev_t, ino_t>> open;
    collect_files(path, list, open);
    return list;
}

}  // namespace qz
